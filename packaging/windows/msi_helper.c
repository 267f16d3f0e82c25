// The MSI package's helper, which msiexec runs from the package's own Binary table (so it is
// there whatever is installed; it needs nothing but the system):
//   msi-helper.exe wait <UILevel>
//     ends 0 once no launcher runs. With the package's full or reduced UI (level 4 or 5) the
//     player is asked to close Kestrune (Reintentar) or gives up (Cancelar, status 1); with no
//     questions it waits up to a minute, then ends 1: the uninstall fails before it touches
//     anything.
//   msi-helper.exe remove-web-data <install folder>
//     removes the web view's profile in the folder, however deep its paths go (through
//     \\?\ paths, past MAX_PATH), then the folder if nothing else is left; ends 0 only when the
//     folder is gone.
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

// Each running launcher holds this mutex while it lives.
static BOOL launcher_running(void) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KestruneLauncher");
    if (mutex == NULL) return FALSE;
    CloseHandle(mutex);
    return TRUE;
}

static int wait_for_no_launcher(int ui_level) {
    for (int tries = 0; launcher_running(); ++tries) {
        if (ui_level >= 4) {
            const int answer = MessageBoxW(
                NULL,
                L"Kestrune sigue abierto. Cerralo y volvé a desinstalar.\n\n"
                L"Cuando lo hayas cerrado, hacé clic en Reintentar.",
                L"Desinstalación de Kestrune", MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_TOPMOST);
            if (answer != IDRETRY) return 1;
        } else {
            if (tries >= 120) return 1;
            Sleep(500);
        }
    }
    return 0;
}

// `path` with the \\?\ prefix that lifts MAX_PATH (full, with backslashes, no trailing one);
// the caller frees it. NULL when it cannot be made.
static wchar_t* long_path(const wchar_t* path) {
    const DWORD length = GetFullPathNameW(path, 0, NULL, NULL);
    if (length == 0) return NULL;
    wchar_t* full = malloc((length + 8) * sizeof(wchar_t));
    if (full == NULL) return NULL;
    if (GetFullPathNameW(path, length, full, NULL) == 0) {
        free(full);
        return NULL;
    }
    size_t end = wcslen(full);
    while (end > 3 && full[end - 1] == L'\\')
        full[--end] = L'\0';
    wchar_t* prefixed = malloc((end + 8) * sizeof(wchar_t));
    if (prefixed == NULL) {
        free(full);
        return NULL;
    }
    if (wcsncmp(full, L"\\\\?\\", 4) == 0) {
        wcscpy(prefixed, full);
    } else if (wcsncmp(full, L"\\\\", 2) == 0) {
        wcscpy(prefixed, L"\\\\?\\UNC");
        wcscat(prefixed, full + 1);
    } else {
        wcscpy(prefixed, L"\\\\?\\");
        wcscat(prefixed, full);
    }
    free(full);
    return prefixed;
}

// Removes the folder `path` (a \\?\ path) and what it holds. A link inside is removed, never
// followed.
static void remove_tree(const wchar_t* path) {
    const size_t length = wcslen(path);
    wchar_t* pattern = malloc((length + 3) * sizeof(wchar_t));
    if (pattern == NULL) return;
    wcscpy(pattern, path);
    wcscat(pattern, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL, 0);
    free(pattern);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
            wchar_t* child = malloc((length + wcslen(found.cFileName) + 2) * sizeof(wchar_t));
            if (child == NULL) continue;
            wcscpy(child, path);
            wcscat(child, L"\\");
            wcscat(child, found.cFileName);
            const DWORD attributes = found.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesW(child, attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(child);
            } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(child);
            } else {
                DeleteFileW(child);
            }
            free(child);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path);
}

static BOOL exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

static int remove_web_data(const wchar_t* install_folder) {
    wchar_t* folder = long_path(install_folder);
    if (folder == NULL) return 1;
    wchar_t* web_data = malloc((wcslen(folder) + 32) * sizeof(wchar_t));
    if (web_data == NULL) return 1;
    wcscpy(web_data, folder);
    wcscat(web_data, L"\\kestrune.exe.WebView2");
    // The engine's own processes end a moment after the launcher: tried for ten seconds.
    for (int tries = 0; exists(web_data) && tries < 20; ++tries) {
        remove_tree(web_data);
        if (exists(web_data)) Sleep(500);
    }
    RemoveDirectoryW(folder);
    const int status = exists(folder) ? 1 : 0;
    free(web_data);
    free(folder);
    return status;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"wait") == 0) return wait_for_no_launcher(_wtoi(argv[2]));
    if (argc == 3 && wcscmp(argv[1], L"remove-web-data") == 0) return remove_web_data(argv[2]);
    return 2;
}
