/* A stand-in installer for the Windows tests: writes the command line it was started with, as
   UTF-8, to "<its own path>.txt" and ends. Plain C, so that it needs no runtime DLL beside it
   wherever a test copies it. */
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
    (void)instance;
    (void)previous;
    (void)arguments;
    (void)show;
    wchar_t path[MAX_PATH + 8];
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    lstrcpyW(path + length, L".txt");

    const wchar_t* line = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, NULL, 0, NULL, NULL);
    if (size <= 0) return 1;
    char* text = (char*)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size);
    if (text == NULL) return 1;
    WideCharToMultiByte(CP_UTF8, 0, line, -1, text, size, NULL, NULL);

    /* Written under another name and renamed, so that a reader never sees half of it. */
    wchar_t partial[MAX_PATH + 16];
    lstrcpyW(partial, path);
    lstrcatW(partial, L".part");
    HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text, (DWORD)(size - 1), &written, NULL);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial, path, MOVEFILE_REPLACE_EXISTING)) return 1;
    return 0;
}
