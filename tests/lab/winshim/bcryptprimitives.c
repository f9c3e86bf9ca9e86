/* bcryptprimitives.dll for Wine prefixes whose Wine lacks it: Go programs
   (restic among them) load it at start for ProcessPrng, their random source.
   This one draws on the system's preferred generator in bcrypt.dll. */
/* bcrypt.h needs the types of windows.h. */
/* clang-format off */
#include <windows.h>
#include <bcrypt.h>
/* clang-format on */

/* FALSE on failure: Go's runtime and crypto/rand then stop rather than go on
   with bytes that are not random. */
__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return FALSE;
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
