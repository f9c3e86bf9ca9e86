/*
 * Defines the shared errors in one place, giving each the single identity that comparisons rely
 * on.
 */
#include "agent/errors.h"

namespace velmora::agent {

const Error ErrRestart("el agente se actualizó: hay que reiniciarlo");
const Error errCancelRequested("la api pidió cancelar el job");
const Error errWindowClosed("se cerró la ventana permitida del mantenimiento");

}  // namespace velmora::agent
