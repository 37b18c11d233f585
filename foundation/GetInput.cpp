/*
 * Leaves two checkpoints at module shutdown, with nothing freed between them.
 */
#include "foundation/GetInput.h"

#include "foundation/QvCheckpoints.h"

namespace kw {

void GetInputFinalization() {
  Checkpoint(u"GetInput.finalization begin");
  Checkpoint(u"GetInput.finalization end");
}

}  // namespace kw
