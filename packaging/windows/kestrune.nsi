; The launcher's NSIS installer: a per-user install into the user's local programs folder, with
; a Start menu shortcut and an uninstaller listed in Add/Remove Programs. Built by
; kestrune_release installers (tools/release):
;   makensis -DVERSION=1.0.3 -DVERSION_NUMBER=1000003 -DFILES=<folder> -DICON=<icon.ico>
;            -DWIZARD_BITMAP=<instalador.bmp> -DOUTFILE=<setup.exe> kestrune.nsi
; <folder> holds the launcher's files, its kestrune.exe already marked "nsis".
;
; Switches (the updater starts it with "/S /UPDATE /R /ARGS <the launcher's arguments>"):
;   /S        silent            /P      passive: the progress window only, no questions
;   (none)    a double click: the progress, then a last page that offers to open Kestrune
;   /UPDATE   over the installed copy, without asking; the user's settings are never touched
;   /R        start the launcher when done
;   /ARGS     the rest of the command line, unchanged, is the restarted launcher's arguments
; The new files are unpacked beside the installed ones and take their place only once all are
; there and the running launcher has ended, one file at a time in an order that always leaves a
; launcher that starts; the web view's profile beside them never moves.
; A newer installed copy is never replaced by an older one. Everything the player reads is in
; Spanish: NSIS's own Spanish strings, and ours in the launcher's voice where they differ.

; A 64-bit installer, as the program is (and as a Wine without 32-bit support runs it).
Target amd64-unicode
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh
!include MUI2.nsh

!define PRODUCT "Kestrune"
!define PUBLISHER "Kestrune"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"
; The WebView2 runtime's client id, under which its installer records its version.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_BOOTSTRAPPER "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; The web view's profile, which the engine keeps beside the program: it moves with updates.
!define WEB_DATA "kestrune.exe.WebView2"
; The MSI package's upgrade code: a copy it installed is taken over (kestrune.wxs).
!define MSI_UPGRADE_CODE "{5A0C6C8E-3F4B-4B8E-9E51-6B2D7A1C4E10}"

; A release signs the uninstaller as it is written, before it is packed (-DSIGN_UNINSTALLER:
; a command line, "%1" standing for the file).
!ifdef SIGN_UNINSTALLER
  !uninstfinalize `${SIGN_UNINSTALLER}`
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Kestrune"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow
; The version alone: "Kestrune 1.0.3 · Kestrune" read as the name twice.
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador de ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; Kestrune's emblem beside the last page (rendered from art/ by the build: cmake/artwork.cmake).
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_PAGE_HEADER_TEXT "Instalando Kestrune ${VERSION}"
!define MUI_PAGE_HEADER_SUBTEXT "Esperá un momento mientras se copian los archivos."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Listo"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "Kestrune quedó instalado."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "No se pudo instalar"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "Kestrune quedó como estaba."
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishPageWhenPassive
!define MUI_FINISHPAGE_TITLE "Kestrune está instalado"
!define MUI_FINISHPAGE_TEXT "Kestrune ${VERSION} ya está instalado en esta computadora. Lo encontrás en el menú Inicio.$\r$\n$\r$\nHacé clic en Terminar para cerrar esta ventana."
!define MUI_FINISHPAGE_RUN "$INSTDIR\kestrune.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir Kestrune"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "Desinstalar Kestrune"
!define MUI_PAGE_HEADER_SUBTEXT "Kestrune se va a quitar de esta computadora."
!define MUI_UNCONFIRMPAGE_TEXT_TOP "Se van a borrar Kestrune y los datos del juego que guardó en esta carpeta. Tus ajustes se conservan. Hacé clic en Desinstalar para seguir."
; NSIS's Spanish "Desinstalando desde:" does not fit beside the folder.
!define MUI_UNCONFIRMPAGE_TEXT_LOCATION "Carpeta:"
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "Desinstalando Kestrune"
!define MUI_PAGE_HEADER_SUBTEXT "Esperá un momento mientras se borran los archivos."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Listo"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "Kestrune se desinstaló."
!undef MUI_INSTFILESPAGE_ABORTHEADER_TEXT MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "No se pudo desinstalar"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "Lo que quedó sigue instalado: podés volver a intentarlo."
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SpanishInternational"

; Started by the updater (/R), an install that does not happen gives the player back the
; launcher that is there, with its arguments.
!macro StartInstalledLauncher
  ${If} $Restart == 1
  ${AndIf} ${FileExists} "$INSTDIR\kestrune.exe"
    Exec '"$INSTDIR\kestrune.exe" $LauncherArgs'
  ${EndIf}
!macroend

; Ends the installer before it changes anything, saying why unless it runs silently.
!macro Refuse text
  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "${text}"
  ${EndIf}
  !insertmacro StartInstalledLauncher
  SetErrorLevel 2
  Quit
!macroend

Var Options      ; the command line before /ARGS
Var LauncherArgs ; the command line after /ARGS, as it came
Var Passive
Var Restart

; Splits the installer's parameters at the first " /ARGS" token.
Function SplitParameters
  ${GetParameters} $0
  StrCpy $Options $0
  StrCpy $LauncherArgs ""
  StrLen $1 $0
  StrCpy $2 0
  ${Do}
    ${If} $2 > $1
      ${ExitDo}
    ${EndIf}
    StrCpy $3 $0 5 $2
    ${If} $3 == "/ARGS"
      ; A whole token: at the start or after a space, and followed by a space or the end.
      IntOp $4 $2 - 1
      StrCpy $5 $0 1 $4
      IntOp $6 $2 + 5
      StrCpy $7 $0 1 $6
      ${If} $2 == 0
      ${OrIf} $5 == " "
        ${If} $7 == ""
        ${OrIf} $7 == " "
          StrCpy $Options $0 $2
          IntOp $6 $6 + 1
          StrCpy $LauncherArgs $0 "" $6
          ${ExitDo}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call SplitParameters
  StrCpy $Passive 0
  StrCpy $Restart 0
  ClearErrors
  ${GetOptions} $Options "/P" $0
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $Options "/R" $0
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ; No older version over a newer one, whichever installer put it there (re-installing the
  ; same version repairs it).
  ${If} ${FileExists} "$INSTDIR\kestrune.exe"
    ClearErrors
    ${GetFileVersion} "$INSTDIR\kestrune.exe" $0
    ${IfNot} ${Errors}
      ${VersionCompare} "$0" "${VERSION}.0" $1
      ${If} $1 == 1
        ; Named as the launcher names it: 1.1.0, without the resource's fourth part.
        ${WordFind} "$0" "." "-1{" $2
        !insertmacro Refuse "Ya está instalada una versión más nueva de Kestrune ($2)."
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; A double click over an open launcher says so at once, before any page.
  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
  ${AndIf} ${FileExists} "$INSTDIR\*.*"
    Call WaitForNoLauncher
    ${If} $R9 == 1
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipFinishPageWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Var UninstallOptions ; the uninstaller's parameters
Var AfterParent      ; 1 in the copy that works for an uninstaller run in place

; The uninstall entry runs the uninstaller in place (_?=), so that the status it gives is the
; uninstall's. A running program cannot remove its own file, so it hands the work to a copy of
; itself in the temporary folder, waits for it and gives its status; once it has ended, the copy
; started again with /TRAS_DE=<its process id> removes the uninstaller and the folder, now empty.
; Started plainly, NSIS's own copy in the temporary folder does it all, and the status says only
; that it started.
Function un.onInit
  SetShellVarContext current
  ${GetParameters} $UninstallOptions
  StrCpy $AfterParent 0
  ClearErrors
  ${GetOptions} $UninstallOptions "/TRAS_DE=" $0
  ${IfNot} ${Errors}
    ; The last step, after the uninstaller run in place has ended.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r0) p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r1, i 30000) i .r2'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    Delete "$INSTDIR\desinstalar.exe"
    RMDir "$INSTDIR"
    Delete /REBOOTOK "$EXEPATH"
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $UninstallOptions "/COPIA" $0
  ${IfNot} ${Errors}
    StrCpy $AfterParent 1
  ${ElseIf} $EXEDIR == $INSTDIR
    System::Call 'kernel32::GetTickCount() i .r0'
    StrCpy $1 "$TEMP\Kestrune-desinstalar-$0.exe"
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" "$1"
    ${If} ${Errors}
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "No se pudo copiar el desinstalador a $TEMP."
      ${EndIf}
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $2 ""
    ${If} ${Silent}
      StrCpy $2 "/S "
    ${EndIf}
    ExecWait '"$1" $2/COPIA _?=$INSTDIR' $3
    ${If} $3 == 0
      System::Call 'kernel32::GetCurrentProcessId() i .r4'
      Exec '"$1" /S /TRAS_DE=$4 _?=$INSTDIR'
    ${Else}
      Delete "$1"
    ${EndIf}
    SetErrorLevel $3
    Quit
  ${EndIf}
  ; Asked with a window, the player hears at once that Kestrune is open.
  ${IfNot} ${Silent}
    Call un.WaitForNoLauncher
    ${If} $R9 == 1
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; The WebView2 runtime is Microsoft's to install: without it the launcher cannot open, so the
; user is told where to get it.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  DetailPrint "Falta Microsoft Edge WebView2 Runtime: ${WEBVIEW2_BOOTSTRAPPER}"
  ${If} ${Silent}
  ${OrIf} $Passive == 1
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONINFORMATION "Kestrune necesita Microsoft Edge WebView2 Runtime, que no está instalado en esta computadora.$\n$\n¿Abrir la página de Microsoft para descargarlo?$\n${WEBVIEW2_BOOTSTRAPPER}" IDNO done
  ExecShell "open" "${WEBVIEW2_BOOTSTRAPPER}"
  done:
FunctionEnd

; Fails the install with `text`, leaving the installed copy as it was; the player already
; told (FailUntold) gets no second window.
!macro FailUntold text
  RMDir /r "$INSTDIR.nuevo"
  DetailPrint "${text}"
  !insertmacro StartInstalledLauncher
  SetErrorLevel 2
  Quit
!macroend
!macro Fail text
  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
    MessageBox MB_OK|MB_ICONSTOP "${text}"
  ${EndIf}
  !insertmacro FailUntold "${text}"
!macroend

; Whether some launcher runs ($R9: 1 or 0): each holds the mutex Local\KestruneLauncher while
; it lives (SYNCHRONIZE access: present only while some launcher holds it).
!macro CheckLauncherRunning
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\KestruneLauncher") p .R9'
  ${If} $R9 P<> 0
    System::Call 'kernel32::CloseHandle(p R9)'
    StrCpy $R9 1
  ${Else}
    StrCpy $R9 0
  ${EndIf}
!macroend

; Waits until no launcher runs; $R9 is 1 when one still does. Asked with a window (a double
; click), the player is told at once and closes it (Reintentar) or gives up (Cancelar). Without
; questions (/S, /P) it waits up to a minute: the updater's launcher ends right after starting
; the installer, and a second one may still be open.
!macro DefineWaitForNoLauncher un text
  Function ${un}WaitForNoLauncher
    StrCpy $R8 0
    ${Do}
      !insertmacro CheckLauncherRunning
      ${If} $R9 == 0
        Return
      ${EndIf}
      ${If} ${Silent}
      ${OrIf} $Passive == 1
        IntOp $R8 $R8 + 1
        ${If} $R8 >= 120
          Return
        ${EndIf}
        Sleep 500
      ${Else}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${text}$\n$\nCuando lo hayas cerrado, hacé clic en Reintentar." IDRETRY +2
        Return
      ${EndIf}
    ${Loop}
  FunctionEnd
!macroend
!define LAUNCHER_OPEN_INSTALL "Kestrune sigue abierto. Cerralo y volvé a instalar."
!define LAUNCHER_OPEN_UNINSTALL "Kestrune sigue abierto. Cerralo y volvé a desinstalar."
!insertmacro DefineWaitForNoLauncher "" "${LAUNCHER_OPEN_INSTALL}"
!insertmacro DefineWaitForNoLauncher "un." "${LAUNCHER_OPEN_UNINSTALL}"

; Ends the install, unchanged, when a launcher stays open; the player who gave up has read why.
!macro WaitForNoLauncherOrFail
  Call WaitForNoLauncher
  ${If} $R9 == 1
    ${If} ${Silent}
    ${OrIf} $Passive == 1
      !insertmacro Fail "${LAUNCHER_OPEN_INSTALL}"
    ${EndIf}
    !insertmacro FailUntold "${LAUNCHER_OPEN_INSTALL}"
  ${EndIf}
!macroend


; The program's files in the order they take their place: the libraries first, kestrune.exe
; last. A power cut between two of them leaves the old program with libraries at least as new
; (the C++ runtime and the WebView2 loader serve older programs), or the new program whole, so
; the shortcut always starts a launcher, and the web view's profile beside them never moves.
!macro ForEachProgramFile action
  !insertmacro ${action} 0 "WebView2Loader.dll"
  !insertmacro ${action} 1 "libstdc++-6.dll"
  !insertmacro ${action} 2 "libgcc_s_seh-1.dll"
  !insertmacro ${action} 3 "libwinpthread-1.dll"
  !insertmacro ${action} 4 "desinstalar.exe"
  !insertmacro ${action} 5 "kestrune.exe"
!macroend

Var Replaced      ; how many program files have taken their place
Var ReplaceFailed ; 1 once one could not

; The new file takes the old one's name in one rename (MOVEFILE_REPLACE_EXISTING |
; MOVEFILE_WRITE_THROUGH), so the name is never missing; the old file is copied aside first, for
; putting it back. A file another program holds is tried for ten seconds.
!macro ReplaceProgramFile index file
  ${If} $ReplaceFailed == 0
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${file}"
      CopyFiles /SILENT "$INSTDIR\${file}" "$INSTDIR.anterior"
    ${EndIf}
    ${If} ${Errors}
      StrCpy $ReplaceFailed 1
    ${Else}
      StrCpy $R7 0
      ${Do}
        System::Call 'kernel32::MoveFileExW(w "$INSTDIR.nuevo\${file}", w "$INSTDIR\${file}", i 9) i .R6'
        ${If} $R6 != 0
          IntOp $Replaced $Replaced + 1
          ${ExitDo}
        ${EndIf}
        IntOp $R7 $R7 + 1
        ${If} $R7 >= 20
          StrCpy $ReplaceFailed 1
          ${ExitDo}
        ${EndIf}
        Sleep 500
      ${Loop}
    ${EndIf}
  ${EndIf}
!macroend

; Undoes a replacement after a later one failed: the old file back under its name, or the new
; one removed where there was none.
!macro PutBackProgramFile index file
  ${If} ${index} < $Replaced
    ${If} ${FileExists} "$INSTDIR.anterior\${file}"
      System::Call 'kernel32::MoveFileExW(w "$INSTDIR.anterior\${file}", w "$INSTDIR\${file}", i 9) i .R6'
    ${Else}
      Delete "$INSTDIR\${file}"
    ${EndIf}
  ${EndIf}
!macroend

; An earlier installer stepped the whole installed folder aside as Kestrune.anterior and moved
; the profile over after the swap; cut short, it left the only copy or the only profile there.
; Put the folder back, or bring its profile over, before anything is removed. A profile the copy
; in place has made since is the one it uses, and stays.
Function RecoverCutShortInstall
  ${IfNot} ${FileExists} "$INSTDIR.anterior\*.*"
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\kestrune.exe"
  ${AndIf} ${FileExists} "$INSTDIR.anterior\kestrune.exe"
  ${AndIfNot} ${FileExists} "$INSTDIR\${WEB_DATA}\*.*"
    ; Cut between the two renames of the swap: the old copy is the only one.
    RMDir "$INSTDIR"
    ClearErrors
    Rename "$INSTDIR.anterior" "$INSTDIR"
    ${If} ${Errors}
      !insertmacro Fail "No se pudo recuperar la copia de Kestrune que quedó en $INSTDIR.anterior."
    ${EndIf}
    Return
  ${EndIf}
  ; Cut after the swap, before the profile came over.
  ${If} ${FileExists} "$INSTDIR.anterior\${WEB_DATA}\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${WEB_DATA}\*.*"
    CreateDirectory "$INSTDIR"
    ClearErrors
    Rename "$INSTDIR.anterior\${WEB_DATA}" "$INSTDIR\${WEB_DATA}"
    ${If} ${Errors}
      !insertmacro Fail "No se pudieron recuperar los datos del juego que quedaron en $INSTDIR.anterior."
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Kestrune"
  SetShellVarContext current
  ${If} $Passive == 1
    SetDetailsPrint none
  ${EndIf}
  Call CheckWebView2

  ; 1. Everything new, beside the installed copy.
  RMDir /r "$INSTDIR.nuevo"
  ClearErrors
  SetOutPath "$INSTDIR.nuevo"
  File "${FILES}\kestrune.exe"
  File "${FILES}\WebView2Loader.dll"
  File "${FILES}\libstdc++-6.dll"
  File "${FILES}\libgcc_s_seh-1.dll"
  File "${FILES}\libwinpthread-1.dll"
  WriteUninstaller "$INSTDIR.nuevo\desinstalar.exe"
  ${If} ${Errors}
    !insertmacro Fail "No se pudieron escribir los archivos de Kestrune en $INSTDIR.nuevo."
  ${EndIf}
  SetOutPath "$TEMP"

  ; 2. A copy the MSI package installed is taken over: the package is removed (its files, its
  ;    shortcut and its uninstall entry) but the web view's profile stays, and this copy takes
  ;    its place below. A newer one was refused at the start.
  System::Call 'msi::MsiEnumRelatedProductsW(w "${MSI_UPGRADE_CODE}", i 0, i 0, w .r5) i .r4'
  ${If} $4 == 0
    !insertmacro WaitForNoLauncherOrFail
    ExecWait '"$SYSDIR\msiexec.exe" /x $5 /quiet /norestart KEEPWEBDATA=1' $4
    ${If} $4 != 0
      !insertmacro Fail "No se pudo quitar la copia de Kestrune instalada con el paquete MSI (msiexec terminó con el código $4)."
    ${EndIf}
  ${EndIf}

  ; 3. Once no launcher runs (a running program's file cannot be replaced), what an install cut
  ;    short left is finished or undone, then each program file takes its place.
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${OrIf} ${FileExists} "$INSTDIR.anterior\*.*"
    !insertmacro WaitForNoLauncherOrFail
  ${EndIf}
  Call RecoverCutShortInstall
  RMDir /r "$INSTDIR.anterior"
  ClearErrors
  CreateDirectory "$INSTDIR.anterior"
  CreateDirectory "$INSTDIR"
  ${If} ${Errors}
    !insertmacro Fail "No se pudo crear $INSTDIR."
  ${EndIf}
  StrCpy $Replaced 0
  StrCpy $ReplaceFailed 0
  !insertmacro ForEachProgramFile ReplaceProgramFile
  ${If} $ReplaceFailed == 1
    !insertmacro ForEachProgramFile PutBackProgramFile
    RMDir /r "$INSTDIR.anterior"
    !insertmacro Fail "No se pudo reemplazar la copia instalada de Kestrune: otro programa está usando sus archivos. Cerralo y volvé a instalar."
  ${EndIf}
  RMDir /r "$INSTDIR.anterior"
  RMDir /r "$INSTDIR.nuevo"

  ; The shortcut starts Kestrune in its own folder.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\Kestrune.lnk" "$INSTDIR\kestrune.exe" "" "$INSTDIR\kestrune.exe" 0
  SetOutPath "$TEMP"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  ; For the MSI package's comparison: major * 1000000 + minor * 1000 + patch.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "VersionNumber" "${VERSION_NUMBER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrune.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; Run in place (_?=), the uninstaller's status is the uninstall's; started plainly, NSIS's
  ; copy of it in the temporary folder does the work and the status says only that it started.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\desinstalar.exe" _?=$INSTDIR'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ${If} $Restart == 1
    ; The arguments as the updater wrote them, so the launcher reads them as it had them.
    Exec '"$INSTDIR\kestrune.exe" $LauncherArgs'
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd

; Ends the uninstall with `text` (a window says it whole unless silent) and status 2; what is
; left stays listed, with this uninstaller, so that it can be tried again.
!macro UninstallFail text
  DetailPrint "${text}"
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${text}"
  ${EndIf}
  SetErrorLevel 2
  Abort
!macroend

; $R9: the first thing in the program's folder but this uninstaller, or what an install cut
; short left beside it; empty when nothing is left.
Function un.FindLeftover
  StrCpy $R9 ""
  ${If} ${FileExists} "$INSTDIR.anterior\*.*"
    StrCpy $R9 "$INSTDIR.anterior"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.nuevo\*.*"
    StrCpy $R9 "$INSTDIR.nuevo"
    Return
  ${EndIf}
  FindFirst $0 $1 "$INSTDIR\*"
  ${DoWhile} $1 != ""
    ${If} $1 != "."
    ${AndIf} $1 != ".."
    ${AndIf} $1 != "desinstalar.exe"
      StrCpy $R9 "$INSTDIR\$1"
      ${ExitDo}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Not from inside the folder that goes.
  SetOutPath "$TEMP"
  ; A running program's files cannot be removed, and its profile is in use: nothing is touched
  ; while a launcher runs.
  Call un.WaitForNoLauncher
  ${If} $R9 == 1
    ${If} ${Silent}
      !insertmacro UninstallFail "${LAUNCHER_OPEN_UNINSTALL}"
    ${EndIf}
    DetailPrint "${LAUNCHER_OPEN_UNINSTALL}"
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; kestrune.exe first: while another program holds it, nothing else goes.
  Delete "$INSTDIR\kestrune.exe"
  ${If} ${FileExists} "$INSTDIR\kestrune.exe"
    !insertmacro UninstallFail "No se pudo borrar $INSTDIR\kestrune.exe: otro programa lo está usando. Cerralo y volvé a desinstalar."
  ${EndIf}
  Delete "$SMPROGRAMS\Kestrune.lnk"
  ; The rest of the program's folder, with the web view's profile (the settings in the roaming
  ; application data folder stay), and what an install cut short may have left beside it. The
  ; engine's own processes end a moment after the launcher: tried for ten seconds.
  StrCpy $R7 0
  ${Do}
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\libstdc++-6.dll"
    Delete "$INSTDIR\libgcc_s_seh-1.dll"
    Delete "$INSTDIR\libwinpthread-1.dll"
    RMDir /r "$INSTDIR\${WEB_DATA}"
    RMDir /r "$INSTDIR.anterior"
    RMDir /r "$INSTDIR.nuevo"
    Call un.FindLeftover
    ${If} $R9 == ""
      ${ExitDo}
    ${EndIf}
    IntOp $R7 $R7 + 1
    ${If} $R7 >= 20
      !insertmacro UninstallFail "No se pudo borrar todo Kestrune: quedó $R9, que otro programa está usando. Cerralo y volvé a desinstalar."
    ${EndIf}
    Sleep 500
  ${Loop}
  ; Last, this uninstaller and the folder, unless the uninstaller run in place still holds it
  ; (its last step removes them).
  ${If} $AfterParent == 0
    Delete "$INSTDIR\desinstalar.exe"
    RMDir "$INSTDIR"
    ${If} ${FileExists} "$INSTDIR"
      !insertmacro UninstallFail "No se pudo borrar la carpeta $INSTDIR."
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
