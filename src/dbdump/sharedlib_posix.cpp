/*
 * Loads the database client libraries through the dynamic loader and looks up their functions,
 * each object holding one dlopen handle until its destructor.
 */
#include <dlfcn.h>

#include "base/format.h"
#include "dbdump/clientlib.h"

namespace velmora::dbdump {

const char* const kMariaDBLibrary = "libmariadb.so.3";
const char* const kLibpqLibrary = "libpq.so.5";

std::string mysqlPluginFolder() { return ""; }

Result<std::unique_ptr<sharedLibrary>> sharedLibrary::open(const std::string& name) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return fail(errorf("no se pudo cargar %s: %s", name, why ? why : "error desconocido"));
  }
  return std::unique_ptr<sharedLibrary>(new sharedLibrary(name, h));
}

sharedLibrary::~sharedLibrary() { ::dlclose(handle_); }

void* sharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace velmora::dbdump
