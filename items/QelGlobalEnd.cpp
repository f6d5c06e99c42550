// End item: the last step of every run.
#include "EmbeddedConfig.h"
#include "ItemBehaviours.h"
#include "OptionState.h"

namespace {

// Registered last but one, the end item sees the whole queue. The options
// are applied whatever the registration answered; its status stands.
KivStatus ApplyDisabledOptionsAfterRegister(QueueItemList* queue, KivStatus registered) {
  if (!IsDelKzpSelected()) {
    ApplyDisabledOptions(queue);
  }
  return registered;
}

}  // namespace

constinit const QueueItemBehaviour kQelGlobalEndItem = {
    .AfterRegister = ApplyDisabledOptionsAfterRegister,
};
