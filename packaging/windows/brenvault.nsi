; The Windows installer: the programs into Program Files, the service registered with the service
; manager (automatic start, restarted after a failure), the daily update check as a scheduled task,
; the data folder with its access list, and the desktop app: a Start-menu entry, started hidden in the
; tray at every user's sign-in, and a word when the WebView2 runtime its window needs is missing. Built by packaging/windows/CMakeLists.txt, which defines
; VERSION, STAGE (the folder with the stripped programs) and OUTFILE.
;
; Silent use:  brenvault-connector-setup-VERSION.exe /S [/D=C:\other\folder]
;              "C:\Program Files\Brenvault\uninstall.exe" /S [/PURGE]   (/PURGE also deletes the data folder)

; A 64-bit installer: the programs are 64-bit, and so it writes the 64-bit registry and Program Files.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "StrFunc.nsh"

${StrStr}
${UnStrStr}

!define SERVICE_NAME "BrenvaultSyncService"
!define SERVICE_DISPLAY "Brenvault Sync Service"
!define TASK_NAME "Brenvault Update Check"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenvaultConnector"
; $APPDATA is the machine-wide ProgramData once the shell context is "all".
!define DATA_FOLDER "$APPDATA\brenvault-connector"
; The connector's users: the local group whose members may use the app and the support command.
!define USERS_GROUP "Brenvault Users"
!define APP_NAME "Brenvault Connector"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Evergreen WebView2 runtime as the Edge updater registers it (32-bit view; per machine or per user).
!define WEBVIEW2_CLIENT "Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "Brenvault Connector ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Brenvault"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Runs a system tool, hidden, logging its output; its exit code is left on the stack.
!macro RunTool COMMAND
  nsExec::ExecToLog '${COMMAND}'
!macroend

; Stops the service when it exists and waits (up to 30 s) until the service manager reports it stopped,
; so its program file can be replaced or removed. UN is "un." in the uninstaller.
!macro StopService UN
  !insertmacro RunTool '"$SYSDIR\sc.exe" stop ${SERVICE_NAME}'
  Pop $0
  StrCpy $1 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE_NAME}'
    Pop $0
    Pop $2
    ${If} $0 != 0
      ${Break}  ; not registered
    ${EndIf}
    !if "${UN}" == "un."
      ${UnStrStr} $3 $2 "STOPPED"
    !else
      ${StrStr} $3 $2 "STOPPED"
    !endif
    ${If} $3 != ""
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 60
      DetailPrint "The service did not stop within 30 seconds"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

; Ends every running copy of the desktop app, in every session, so its program file can be replaced
; or removed (an app keeps running in the tray after its window closes).
!macro EndApps
  !insertmacro RunTool '"$SYSDIR\taskkill.exe" /F /IM brenvault-app.exe'
  Pop $0  ; 128 when none runs
!macroend

; The runtime's version, or "" when neither the machine nor this user has one.
Function WebView2Version
  SetRegView 32
  ReadRegStr $0 HKLM "${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  SetRegView 64
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Brenvault Connector" SecMain
  SectionIn RO
  ; An upgrade: the running service holds its program file.
  !insertmacro StopService ""

  !insertmacro EndApps

  SetOutPath "$INSTDIR"
  File "${STAGE}\brenvault-service.exe"
  File "${STAGE}\brenvault-app.exe"
  File "${STAGE}\updater.exe"
  File "${STAGE}\brenvault-cli.exe"
  File "${STAGE}\LICENSE-Instrument-Sans.txt"
  File "${STAGE}\LICENSE-DM-Mono.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The connector's users are the members of a local group; the account that installs is the first.
  ; Administrators add others with: net localgroup "Brenvault Users" NAME /add
  !insertmacro RunTool '"$SYSDIR\net.exe" localgroup "${USERS_GROUP}" /add /comment:"May use the Brenvault Connector"'
  Pop $0  ; not 0 either when the group exists already (an upgrade)
  ReadEnvStr $1 USERNAME
  !insertmacro RunTool '"$SYSDIR\net.exe" localgroup "${USERS_GROUP}" "$1" /add'
  Pop $0

  ; The data folder holds the pairing: the service (LocalSystem) and administrators have it all; the
  ; group may read and change what is inside (the app and the support command pair as the user), and
  ; in the folder itself only list and add, so no member can rename it or swap it for a junction;
  ; nobody else may enter. Files made inside inherit this. Earlier versions let every user (Users)
  ; in: that grant goes.
  CreateDirectory "${DATA_FOLDER}"
  !insertmacro RunTool '"$SYSDIR\icacls.exe" "${DATA_FOLDER}" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not set the data folder's access list (icacls exit code $0)"
  ${EndIf}
  !insertmacro RunTool '"$SYSDIR\icacls.exe" "${DATA_FOLDER}" /remove:g *S-1-5-32-545'
  Pop $0
  ; Inside: modify. The folder itself: list, traverse, read its attributes and access list, add files
  ; and subfolders (no delete, no rename).
  !insertmacro RunTool '"$SYSDIR\icacls.exe" "${DATA_FOLDER}" /grant:r "${USERS_GROUP}:(OI)(CI)(IO)M"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not let the ${USERS_GROUP} group use the data folder (icacls exit code $0)"
  ${EndIf}
  !insertmacro RunTool '"$SYSDIR\icacls.exe" "${DATA_FOLDER}" /grant "${USERS_GROUP}:(RD,X,RA,REA,RC,S,WD,AD)"'
  Pop $0

  ; Registered anew on every install, so an upgrade also picks up a changed program path.
  !insertmacro RunTool '"$SYSDIR\sc.exe" delete ${SERVICE_NAME}'
  Pop $0
  !insertmacro RunTool '"$SYSDIR\sc.exe" create ${SERVICE_NAME} binPath= "\"$INSTDIR\brenvault-service.exe\"" start= auto DisplayName= "${SERVICE_DISPLAY}"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not register the service (sc exit code $0)"
    SetErrors
  ${EndIf}
  !insertmacro RunTool '"$SYSDIR\sc.exe" description ${SERVICE_NAME} "Copies the accounting data of Tally to the Brenvault cloud."'
  Pop $0
  ; Restarted one minute after a failure (twice), then after five minutes; the count resets daily.
  !insertmacro RunTool '"$SYSDIR\sc.exe" failure ${SERVICE_NAME} reset= 86400 actions= restart/60000/restart/60000/restart/300000'
  Pop $0
  !insertmacro RunTool '"$SYSDIR\sc.exe" failureflag ${SERVICE_NAME} 1'
  Pop $0

  ; The daily update check, as the service's account (SYSTEM), spread over an hour and caught up after
  ; a day the PC was off, as the Linux timer does. Described in the task scheduler's XML, which says all
  ; of that (the command-line options do not).
  InitPluginsDir
  FileOpen $1 "$PLUGINSDIR\update-check.xml" w
  FileWriteWord $1 0xFEFF
  FileWriteUTF16LE $1 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $1 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $1 '<RegistrationInfo><Description>Checks daily for a new version of Brenvault Connector.</Description></RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $1 '<Triggers><CalendarTrigger><StartBoundary>2024-01-01T03:00:00</StartBoundary><RandomDelay>PT1H</RandomDelay>'
  FileWriteUTF16LE $1 '<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>$\r$\n'
  FileWriteUTF16LE $1 '<Principals><Principal id="System"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>$\r$\n'
  FileWriteUTF16LE $1 '<Settings><StartWhenAvailable>true</StartWhenAvailable><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>'
  FileWriteUTF16LE $1 '<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT1H</ExecutionTimeLimit>'
  FileWriteUTF16LE $1 '<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy></Settings>$\r$\n'
  FileWriteUTF16LE $1 '<Actions Context="System"><Exec><Command>"$INSTDIR\updater.exe"</Command><Arguments>--check</Arguments></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $1 '</Task>$\r$\n'
  FileClose $1
  !insertmacro RunTool '"$SYSDIR\schtasks.exe" /Create /F /TN "${TASK_NAME}" /XML "$PLUGINSDIR\update-check.xml"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not create the scheduled update check (schtasks exit code $0)"
  ${EndIf}

  ; The desktop app: in the Start menu for everyone, and in every user's tray from sign-in on.
  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\brenvault-app.exe" "" "$INSTDIR\brenvault-app.exe" 0
  WriteRegStr HKLM "${RUN_KEY}" "BrenvaultConnector" '"$INSTDIR\brenvault-app.exe" --hidden'
  Call WebView2Version
  ${If} $0 == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed: the app's window needs it (${WEBVIEW2_DOWNLOAD})"
    MessageBox MB_OK|MB_ICONINFORMATION "The window of ${APP_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nSyncing works without it. To use the window, install the Evergreen runtime from:$\r$\n${WEBVIEW2_DOWNLOAD}" /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found"
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Brenvault Connector"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brenvault"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  !insertmacro RunTool '"$SYSDIR\sc.exe" start ${SERVICE_NAME}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service did not start (sc exit code $0); see ${DATA_FOLDER}\logs"
  ${EndIf}
SectionEnd

Section "Uninstall"
  !insertmacro StopService "un."
  !insertmacro RunTool '"$SYSDIR\sc.exe" delete ${SERVICE_NAME}'
  Pop $0
  !insertmacro RunTool '"$SYSDIR\schtasks.exe" /Delete /F /TN "${TASK_NAME}"'
  Pop $0

  !insertmacro EndApps
  DeleteRegValue HKLM "${RUN_KEY}" "BrenvaultConnector"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$INSTDIR\brenvault-app.exe"
  Delete "$INSTDIR\brenvault-service.exe"
  Delete "$INSTDIR\updater.exe"
  Delete "$INSTDIR\brenvault-cli.exe"
  Delete "$INSTDIR\LICENSE-Instrument-Sans.txt"
  Delete "$INSTDIR\LICENSE-DM-Mono.txt"
  ; What the updater leaves beside the programs: its settings, lock, a pending update and backups.
  Delete "$INSTDIR\updater.json"
  Delete "$INSTDIR\settings.json"
  Delete "$INSTDIR\updater.lock"
  Delete "$INSTDIR\pending-update.json"
  RMDir /r "$INSTDIR\versions"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The data folder holds the pairing and the sync state: kept unless asked.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    RMDir /r "${DATA_FOLDER}"
    !insertmacro RunTool '"$SYSDIR\net.exe" localgroup "${USERS_GROUP}" /delete'
    Pop $0
  ${EndIf}
SectionEnd
