// Exits 0 when the named mutex "vivoredezur" exists, 1 when it doesn't.
#include <windows.h>

int main() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"vivoredezur");
  if (mutex == nullptr) return 1;
  CloseHandle(mutex);
  return 0;
}
