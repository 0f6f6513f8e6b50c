// System sounds the program plays: the "trash emptied" event sound of the desktop's sound
// theme (libcanberra on Linux). SilentSound is the double for tests and for machines without
// a sound system; it only counts.
#pragma once

#include <atomic>
#include <memory>

namespace elvarin::platform::sound {

class Sound {
 public:
  virtual ~Sound() = default;
  // Plays in the background; every failure is silent.
  virtual void PlayTrashEmptied() = 0;
};

class SilentSound : public Sound {
 public:
  void PlayTrashEmptied() override { played.fetch_add(1); }
  std::atomic<int> played{0};
};

// The desktop's event sounds ("trash-empty" of the freedesktop sound theme); a silent player
// where libcanberra is not built in.
std::unique_ptr<Sound> NewSystemSound();

}  // namespace elvarin::platform::sound
