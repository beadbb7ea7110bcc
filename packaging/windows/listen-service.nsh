; nira7-listen as a Windows service, included by the installer's script
; (cmake/nsis-template.cmake). Offered to an administrator installing for everyone, off unless
; asked for: on its page, or silently with /Service="--port COM3 --mqtt mqtts://centre:8883 ...".
; The service is the machine's, named nira7-listen, working in %ProgramData%\nira7. A new version
; stops it while the files are replaced and starts it again; the uninstaller removes it.
; Expects the MultiUser mode (install-mode.nsh).

!include nsDialogs.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define LISTEN_SERVICE "nira7-listen"

Var SERVICE_OPTIONS  ; the listener's options; empty: no service asked for
Var SERVICE_BOX
Var SERVICE_FIELD

Function ServicePage
  ${If} $MultiUser.InstallMode != "AllUsers"
    Abort  ; a service is the machine's: not for an install for one user
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Unattended capture" "nira7-listen as a Windows service"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 34u "nira7-listen answers and logs the receiver without a window, and publishes its messages to an MQTT broker. As a service it starts with Windows and again after a failure. Leave this off on a computer where the analyser's window is used: one program holds the port."
  Pop $0
  ${NSD_CreateCheckbox} 0 40u 100% 12u "&Run nira7-listen as a Windows service"
  Pop $SERVICE_BOX
  ${NSD_CreateLabel} 0 58u 100% 20u "Its &options: the port, and the broker's, such as --mqtt mqtts://centre:8883 --mqtt-ca ca.crt (files are named from %ProgramData%\nira7, and checked before the service is made):"
  Pop $0
  ${NSD_CreateText} 0 80u 100% 12u "--port COM1 --log receiver.txt"
  Pop $SERVICE_FIELD
  ${If} $SERVICE_OPTIONS != ""
    ${NSD_Check} $SERVICE_BOX
    ${NSD_SetText} $SERVICE_FIELD $SERVICE_OPTIONS
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ServicePageLeave
  ${NSD_GetState} $SERVICE_BOX $0
  ${If} $0 == ${BST_CHECKED}
    ${NSD_GetText} $SERVICE_FIELD $SERVICE_OPTIONS
    ${If} $SERVICE_OPTIONS == ""
      MessageBox MB_OK|MB_ICONEXCLAMATION "Give the service its options: at least --port and the port's name."
      Abort
    ${EndIf}
  ${Else}
    StrCpy $SERVICE_OPTIONS ""
  ${EndIf}
FunctionEnd

; What comes before the first `end` in `text`, all of it without one.
; Push text, Push end, Call ServiceValueUpTo, Pop value.
Function ServiceValueUpTo
  Exch $R1 ; end
  Exch
  Exch $R2 ; text
  Push $R3
  Push $R4
  Push $R2
  Push $R1
  Call StrStr
  Pop $R3
  StrLen $R4 $R3
  StrLen $R3 $R2
  IntOp $R3 $R3 - $R4
  StrCpy $R1 $R2 $R3
  Pop $R4
  Pop $R3
  Pop $R2
  Exch $R1
FunctionEnd

; In .onInit, after the mode is known: /Service="OPTIONS" as cmd passes it, or "/Service=OPTIONS"
; as a program quoting the whole argument does.
!macro LISTEN_SERVICE_INIT
  ${GetParameters} $R0
  Push $R0
  Push '"/Service='
  Call StrStr
  Pop $R1
  ${If} $R1 != ""
    StrCpy $R1 $R1 "" 10
    Push $R1
    Push '"'
    Call ServiceValueUpTo
    Pop $SERVICE_OPTIONS
  ${Else}
    Push $R0
    Push "/Service="
    Call StrStr
    Pop $R1
    ${If} $R1 != ""
      StrCpy $R1 $R1 "" 9
      StrCpy $R2 $R1 1
      ${If} $R2 == '"'
        StrCpy $R1 $R1 "" 1
        Push $R1
        Push '"'
      ${Else}
        Push $R1
        Push " "
      ${EndIf}
      Call ServiceValueUpTo
      Pop $SERVICE_OPTIONS
    ${EndIf}
  ${EndIf}
!macroend

; At the end of the installation: the service asked for is installed and started; one kept by
; an earlier version's uninstaller is started again.
!macro LISTEN_SERVICE_INSTALL
  ${If} $MultiUser.InstallMode == "AllUsers"
    ${If} $SERVICE_OPTIONS != ""
      CreateDirectory "$APPDATA\nira7"
      SetOutPath "$APPDATA\nira7"
      DetailPrint "Installing the service ${LISTEN_SERVICE}"
      nsExec::ExecToLog '"$INSTDIR\bin\nira7-listen.exe" --install-service ${LISTEN_SERVICE} -- $SERVICE_OPTIONS'
      Pop $0
      SetOutPath "$INSTDIR"
      ${If} $0 != 0
        MessageBox MB_OK|MB_ICONEXCLAMATION "The service ${LISTEN_SERVICE} was not installed: the lines above say why. The program is installed; install the service later from a console opened as administrator with: nira7-listen.exe --install-service ${LISTEN_SERVICE} -- OPTIONS" /SD IDOK
        SetErrorLevel 2
      ${EndIf}
    ${EndIf}
    nsExec::ExecToLog 'sc.exe query ${LISTEN_SERVICE}'
    Pop $0
    ${If} $0 == 0
      nsExec::ExecToLog 'net.exe start ${LISTEN_SERVICE}'
      Pop $0
    ${EndIf}
  ${EndIf}
!macroend

; In the uninstaller: the service is removed, or, for a new version replacing this one
; (/KeepService), only stopped so its files can be replaced.
!macro LISTEN_SERVICE_UNINSTALL
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/KeepService" $R1
  ${If} ${Errors}
    nsExec::ExecToLog '"$INSTDIR\bin\nira7-listen.exe" --remove-service ${LISTEN_SERVICE}'
    Pop $0
  ${Else}
    nsExec::ExecToLog 'net.exe stop ${LISTEN_SERVICE}'
    Pop $0
  ${EndIf}
!macroend
