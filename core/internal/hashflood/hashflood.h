// Texts that all share one value of the standard library's string hash, and a probe that counts
// the texts of that value the hash is asked about. libstdc++ hashes strings with a fixed seed
// (MurmurHash2-64A in _Hash_bytes), so anyone can compute such texts in advance: a lookup that
// keys a hash table by text from a file, with that hash, can be made to compare every key with
// every other one. For tests and benchmarks only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::hashflood {

// The value that every text of Colliding hashes to under std::hash<std::string>.
std::size_t FloodValue();

// count different texts of 16 bytes, each byte one of alphabet's, that std::hash<std::string>
// (and std::hash<std::string_view>) maps to FloodValue(). The same arguments give the same texts.
// The larger the alphabet, the quicker: with 90 of the 256 byte values about 5,000 tries a text.
std::vector<std::string> Colliding(std::size_t count, std::string_view alphabet);

// Printable ASCII without space, quotation marks, "&", "<", ">", "=" and "/": texts that can stand
// as XML attribute names and values as they are.
std::string_view XmlSafeAlphabet();

// Linking this library puts a probe in front of the standard library's string hash (its calls
// still give the standard value): FloodHashes counts the texts hashed since ResetFloodHashes
// whose value is FloodValue().
void ResetFloodHashes();
std::size_t FloodHashes();

}  // namespace elvarin::hashflood
