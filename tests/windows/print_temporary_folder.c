/* Prints the user's temporary folder (GetTempPathW) in UTF-8, whatever the console's code page:
   the installer round trip reads the prefix's %TEMP% with it, which may hold any letter. The
   folder is made first when it is missing, as a real user's always exists. */
#include <windows.h>

int wmain(void) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return 1;
    if (!CreateDirectoryW(folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    char text[4 * (MAX_PATH + 1) + 1];
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, folder, (int)length, text, sizeof text - 1, NULL, NULL);
    if (size <= 0) return 1;
    text[size] = '\n';
    /* The bytes as they are: no C runtime conversion on the way out. */
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)size + 1, &written, NULL) &&
                   written == (DWORD)size + 1
               ? 0
               : 1;
}
