/*
 * Defines the sentinel error that a 401 answer matches.
 */
#include "api/errors.h"

namespace velmora::api {

const Error ErrRejected("la api rechazó el token del agente");

}  // namespace velmora::api
