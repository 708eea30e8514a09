/* Loads qlcan.dll the way a Windows application does and checks how the load ends.
 *   refuse  <dll>  no Ftd2xx.dll beside the program: DllMain refuses, the load fails with
 *                  ERROR_DLL_INIT_FAILED (a missing file would fail differently).
 *   planted <dll>  run with a Ftd2xx.dll in the working directory only: the load is still refused,
 *                  although the usual search for Ftd2xx.dll would find the planted one.
 *   load    <dll>  Ftd2xx.dll beside the program: the load succeeds, an export reaches the driver,
 *                  and the version resource says what qlDLL_Version says.
 *   threads <dll>  threads starting and ending in the process leave the module state alone (a
 *                  received frame stays pending), and unloading the DLL succeeds. */
#define WIN32_LEAN_AND_MEAN
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#if defined(_WIN64)
#define QL_CALL
#else
#define QL_CALL __stdcall
#endif
typedef int32_t(QL_CALL* VersionFn)(uint8_t*, uint8_t*);
typedef int32_t(QL_CALL* CountFn)(void);
typedef int32_t(QL_CALL* InitFn)(uint32_t, uint8_t);
typedef int32_t(QL_CALL* SendFn)(uint32_t, uint8_t, const uint8_t*, uint8_t);
typedef int32_t(QL_CALL* RecvFn)(uint32_t*, uint8_t*, uint8_t*, uint32_t*);

static int Fail(const char* what) {
  fprintf(stderr, "FAIL: %s\n", what);
  return 1;
}

static int ExpectRefused(const wchar_t* dll) {
  HMODULE library = LoadLibraryW(dll);
  DWORD error = GetLastError();
  if (library != NULL) return Fail("qlcan.dll loaded without a Ftd2xx.dll it may use");
  if (error != ERROR_DLL_INIT_FAILED) {
    fprintf(stderr, "FAIL: load failed with error %lu, not ERROR_DLL_INIT_FAILED\n", error);
    return 1;
  }
  printf("refused: error %lu (ERROR_DLL_INIT_FAILED)\n", error);
  return 0;
}

/* The planted driver must be one the ordinary search picks up, or the refusal proves nothing. */
static int ExpectPlantFindable(void) {
  wchar_t cwd[MAX_PATH], found[MAX_PATH];
  HMODULE plant = LoadLibraryW(L"Ftd2xx.dll");
  if (plant == NULL) return Fail("the ordinary search does not find the planted Ftd2xx.dll");
  GetCurrentDirectoryW(MAX_PATH, cwd);
  GetModuleFileNameW(plant, found, MAX_PATH);
  FreeLibrary(plant);
  if (_wcsnicmp(found, cwd, wcslen(cwd)) != 0)
    return Fail("the ordinary search found another Ftd2xx.dll");
  printf("the ordinary search finds the plant: %ls\n", found);
  return 0;
}

static int ReadVersionResource(const wchar_t* dll, unsigned* major, unsigned* minor) {
  static BYTE block[4096];
  DWORD size = GetFileVersionInfoSizeW(dll, NULL);
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  wchar_t* text = NULL;
  if (size == 0 || size > sizeof block || !GetFileVersionInfoW(dll, 0, sizeof block, block))
    return Fail("no version resource");
  if (!VerQueryValueW(block, L"\\", (void**)&fixed, &length) || length < sizeof *fixed)
    return Fail("no fixed version information");
  if (fixed->dwFileVersionMS != fixed->dwProductVersionMS ||
      fixed->dwFileVersionLS != fixed->dwProductVersionLS)
    return Fail("file and product version differ");
  if (LOWORD(fixed->dwFileVersionLS) != 0) return Fail("a build number in the version");
  *major = HIWORD(fixed->dwFileVersionMS);
  *minor = LOWORD(fixed->dwFileVersionMS);
  if (!VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\FileDescription", (void**)&text,
                      &length) ||
      length < 2)
    return Fail("no file description");
  printf("version resource: %u.%u, \"%ls\"\n", *major, *minor, text);
  if (!VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\ProductVersion", (void**)&text, &length))
    return Fail("no product version text");
  /* The release's full version: the interface's major and minor, then its patch level. */
  wchar_t expected[24];
  swprintf(expected, 24, L"%u.%u.%u", *major, *minor, (unsigned)HIWORD(fixed->dwFileVersionLS));
  if (wcscmp(text, expected) != 0) return Fail("product version text differs from the fixed one");
  return 0;
}

static int ExpectLoaded(const wchar_t* dll) {
  unsigned fileMajor = 0, fileMinor = 0;
  uint8_t major = 0, minor = 0;
  HMODULE library = LoadLibraryW(dll);
  if (library == NULL) {
    fprintf(stderr, "FAIL: load failed with error %lu\n", GetLastError());
    return 1;
  }
  VersionFn version = (VersionFn)(void*)GetProcAddress(library, "qlDLL_Version");
  CountFn list = (CountFn)(void*)GetProcAddress(library, "qlUSB_ListDevices");
  if (version == NULL || list == NULL) return Fail("exports not found by their plain names");
  if (version(&major, &minor) != 0) return Fail("qlDLL_Version failed");
  int32_t devices = list();
  if (devices < 1) {
    fprintf(stderr, "FAIL: qlUSB_ListDevices answered %ld, the simulator has a device\n",
            (long)devices);
    return 1;
  }
  printf("loaded: qlDLL_Version %u.%u, %ld device(s) listed through the driver\n", major, minor,
         (long)devices);
  if (ReadVersionResource(dll, &fileMajor, &fileMinor) != 0) return 1;
  if (fileMajor != major || fileMinor != minor)
    return Fail("version resource differs from qlDLL_Version");
  return 0;
}

static DWORD WINAPI Idle(LPVOID unused) {
  (void)unused;
  return 0;
}

static int ExpectThreadsChangeNothing(const wchar_t* dll) {
  static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t dlc = 0, got[8];
  uint32_t id = 0, stamp = 0;
  HMODULE library = LoadLibraryW(dll);
  if (library == NULL) return Fail("load failed");
  CountFn open = (CountFn)(void*)GetProcAddress(library, "qlCAN_Open");
  InitFn init = (InitFn)(void*)GetProcAddress(library, "qlCAN_Init");
  SendFn send = (SendFn)(void*)GetProcAddress(library, "qlCAN_Send");
  RecvFn recv = (RecvFn)(void*)GetProcAddress(library, "qlCAN_Recv");
  CountFn pending = (CountFn)(void*)GetProcAddress(library, "qlCAN_Recv_Status");
  if (!open || !init || !send || !recv || !pending) return Fail("exports not found");
  /* The simulated adapter loops every sent frame back: two sent, one taken, one left pending. */
  if (open() != 0 || init(0x1C, 0) != 0) return Fail("adapter not opened and set up");
  if (send(0x123, 8, data, 0) != 0 || send(0x124, 8, data, 0) != 0) return Fail("send failed");
  Sleep(20);
  if (recv(&id, &dlc, got, &stamp) != 0 || id != 0x123) return Fail("first frame not received");
  if (pending() != 1) return Fail("the second frame is not pending");
  for (int i = 0; i < 4; ++i) {
    HANDLE thread = CreateThread(NULL, 0, Idle, NULL, 0, NULL);
    if (thread == NULL) return Fail("no thread");
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (pending() != 1) return Fail("thread attach or detach changed the receive ring");
  if (recv(&id, &dlc, got, &stamp) != 0 || id != 0x124) return Fail("pending frame lost");
  if (!FreeLibrary(library)) return Fail("unload failed");
  printf("4 threads started and ended: the pending frame stayed; unloaded\n");
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (wcscmp(argv[1], L"refuse") == 0) return ExpectRefused(argv[2]);
  if (wcscmp(argv[1], L"planted") == 0) return ExpectRefused(argv[2]) || ExpectPlantFindable();
  if (wcscmp(argv[1], L"load") == 0) return ExpectLoaded(argv[2]);
  if (wcscmp(argv[1], L"threads") == 0) return ExpectThreadsChangeNothing(argv[2]);
  return 2;
}
