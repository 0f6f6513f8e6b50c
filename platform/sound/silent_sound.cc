/*
 * Supplies NewSystemSound with the counting player; a program links either this definition or the
 * libcanberra one.
 */
#include "platform/sound/sound.h"

namespace elvarin::platform::sound {

std::unique_ptr<Sound> NewSystemSound() { return std::make_unique<SilentSound>(); }

}  // namespace elvarin::platform::sound
