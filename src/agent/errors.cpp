#include "agent/errors.h"

namespace velmora::agent {

const Error ErrRestart("el agente se actualizó: hay que reiniciarlo");

}  // namespace velmora::agent
