// The JSON form of replicated values, records and their bookkeeping, shared by the record and
// state code. Members are written in their fixed order; readers ignore unknown members, refuse
// repeated names and read a null as the empty value.
#pragma once

#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/writer.h"
#include "core/replica/record.h"

namespace elvarin::replica::codec {

strictjson::DecodeOptions Options();

void WriteValue(strictjson::Writer& w, const Value& v);
void WriteVV(strictjson::Writer& w, const VV& vv);
void WriteDot(strictjson::Writer& w, const Dot& d);
void WriteVaultValue(strictjson::Writer& w, const VaultValue& v);
void WriteDeviceValue(strictjson::Writer& w, const DeviceValue& v);
void WriteMemberValue(strictjson::Writer& w, const MemberValue& v);
void WriteInviteValue(strictjson::Writer& w, const InviteValue& v);
void WriteShareDeviceValue(strictjson::Writer& w, const ShareDeviceValue& v);
void WriteRecord(strictjson::Writer& w, const Record& r);
void WriteMeta(strictjson::Writer& w, const Meta& m);

Status ReadValue(strictjson::Decoder& d, Value& v);
Status ReadVV(strictjson::Decoder& d, VV& vv);
Status ReadDot(strictjson::Decoder& d, Dot& dot);
Status ReadRecord(strictjson::Decoder& d, Record& r);
Status ReadMeta(strictjson::Decoder& d, Meta& m);

}  // namespace elvarin::replica::codec
