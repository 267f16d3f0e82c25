/* Prints the file version of the executable named by its one argument ("1.1.0.0"), from its
   version resource. The installer round trip reads the installed launcher's with it. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) return 1;
    void* data = malloc(size);
    VS_FIXEDFILEINFO* info = NULL;
    UINT length = 0;
    if (data == NULL || !GetFileVersionInfoW(argv[1], 0, size, data) ||
        !VerQueryValueW(data, L"\\", (void**)&info, &length) || info == NULL) {
        free(data);
        return 1;
    }
    printf("%lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(info->dwFileVersionMS),
           (unsigned long)LOWORD(info->dwFileVersionMS), (unsigned long)HIWORD(info->dwFileVersionLS),
           (unsigned long)LOWORD(info->dwFileVersionLS));
    free(data);
    return 0;
}
