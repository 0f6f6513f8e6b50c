/*
 * Plays the sound through one libcanberra context, created at the first play and kept for later
 * ones. A mutex covers creation, play and destruction. When creation fails the call just returns,
 * and the next play tries again.
 */
#include <canberra.h>

#include <mutex>

#include "platform/sound/sound.h"

namespace elvarin::platform::sound {
namespace {

class CanberraSound : public Sound {
 public:
  ~CanberraSound() override {
    std::lock_guard lock(mu_);
    if (ctx_ != nullptr) ca_context_destroy(ctx_);
  }
  void PlayTrashEmptied() override {
    std::lock_guard lock(mu_);
    if (ctx_ == nullptr) {
      if (ca_context_create(&ctx_) != CA_SUCCESS) {
        // Null marks "no context": the next play creates one, and the destructor has nothing to
        // destroy.
        ctx_ = nullptr;
        return;
      }
      // Set once on the context, these properties go with every later play; the null ends the
      // argument list.
      ca_context_change_props(ctx_, CA_PROP_APPLICATION_NAME, "Elvarin", CA_PROP_APPLICATION_ID, "app.elvarin.Elvarin",
                              nullptr);
    }
    // Plays asynchronously; a missing theme or sound device is not reported.
    (void)ca_context_play(ctx_, 0, CA_PROP_EVENT_ID, "trash-empty", CA_PROP_EVENT_DESCRIPTION, "Trash emptied",
                          nullptr);
  }

 private:
  std::mutex mu_;
  ca_context* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<Sound> NewSystemSound() { return std::make_unique<CanberraSound>(); }

}  // namespace elvarin::platform::sound
