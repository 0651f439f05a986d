#include "events/QueueEvent.h"

namespace vesk {

void TQueueEvent::Execute() {}

} // namespace vesk
