; The Ordelin installer. Built by packaging/windows/build.sh, which defines:
;   VERSION   the project's version, MAJOR.MINOR.PATCH
;   OUTFILE   the installer to write
;   X86       folder of the 32-bit files (Ordelin.ocx, VZ_HARD_API.dll, vzkey.exe,
;             and ordelin-bridge.exe with its host manifests when built)
;   X64       folder of the 64-bit files (Ordelin.ocx, VZ_HARD_API.dll), optional
;   BRIDGE    defined when the bridge is part of the installer
;   EXTENSION_ID, GECKO_ID  the extension IDs its host manifests allow (with BRIDGE)
;
; Command line: /S installs silently; /SOFTTOKEN adds the software token (off by
; default); /D=FOLDER picks the folder (last on the line, as usual).
; Force-installing the extension for every user by browser policy, off unless
; asked for: /EXTENSIONPOLICY=URL names the update manifest of the CRX the
; organisation hosts (Chrome, Chromium, Edge: ExtensionInstallForcelist);
; /FIREFOXPOLICY=URL the organisation's signed XPI (Firefox: ExtensionSettings,
; written only where no ExtensionSettings policy is set yet).
; Installing over an earlier version upgrades it in place.

Unicode true
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "Ordelin"
!define PUBLISHER "The Ordelin developers"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ordelin"
!define OWN_KEY "Software\Ordelin"
!define HOST_NAME "org.ordelin.bridge"
!define KEY_LIBRARY "VZ_HARD_API.dll"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}.0"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN
  ; The uninstaller is written at build time too; sign it there.
  !uninstfinalize '${SIGN} "%1"'
!endif

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var regsvr32
Var failures
Var extensionPolicy
Var firefoxPolicy

; The browsers read their policies from the machine's own registry view.
!macro PolicyView
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend
!macro OwnView
  ${If} ${RunningX64}
    SetRegView 32
  ${EndIf}
!macroend

; Adds the extension to one browser's ExtensionInstallForcelist under the
; first value name that is free or already ours, and keeps that name (under
; SETTING of our own key) for the uninstaller.
!macro ForceInstall POLICY_KEY SETTING
  !insertmacro PolicyView
  StrCpy $R2 0
  ${Do}
    IntOp $R2 $R2 + 1
    ClearErrors
    ReadRegStr $R3 HKLM "${POLICY_KEY}\ExtensionInstallForcelist" "$R2"
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $R3 $R3 33
    ${If} $R3 == "${EXTENSION_ID};"
      ${Break}
    ${EndIf}
  ${Loop}
  WriteRegStr HKLM "${POLICY_KEY}\ExtensionInstallForcelist" "$R2" "${EXTENSION_ID};$extensionPolicy"
  !insertmacro OwnView
  WriteRegStr HKLM "${OWN_KEY}" "${SETTING}" "$R2"
!macroend

; Takes out what ForceInstall added, and the keys it made once they are empty.
!macro UnForceInstall POLICY_KEY SETTING
  ReadRegStr $R2 HKLM "${OWN_KEY}" "${SETTING}"
  ${If} $R2 != ""
    !insertmacro PolicyView
    DeleteRegValue HKLM "${POLICY_KEY}\ExtensionInstallForcelist" "$R2"
    DeleteRegKey /ifempty HKLM "${POLICY_KEY}\ExtensionInstallForcelist"
    DeleteRegKey /ifempty HKLM "${POLICY_KEY}"
    !insertmacro OwnView
  ${EndIf}
!macroend

; Registers (or, with /u, unregisters) a module with the regsvr32 of its own
; architecture; counts a failure.
!macro RegSvr FLAGS FILE
  ClearErrors
  ExecWait '"$regsvr32" /s ${FLAGS} "${FILE}"' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    DetailPrint "regsvr32 ${FLAGS} ${FILE} failed ($0)"
    IntOp $failures $failures + 1
  ${EndIf}
!macroend

Section "Ordelin control" SecControl
  SectionIn RO
  StrCpy $failures 0
  SetOutPath "$INSTDIR"
  ; Upgrading: the old modules go out of the registry before their files are
  ; replaced.
  ${If} ${FileExists} "$INSTDIR\Ordelin.ocx"
    DetailPrint "upgrading the installed version"
  ${EndIf}
  File "${X86}\Ordelin.ocx"
  StrCpy $regsvr32 "$SYSDIR\regsvr32.exe"
  !insertmacro RegSvr "" "$INSTDIR\Ordelin.ocx"
!ifdef X64
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "${X64}\Ordelin.ocx"
    ${DisableX64FSRedirection}
    StrCpy $regsvr32 "$WINDIR\System32\regsvr32.exe"
    !insertmacro RegSvr "" "$INSTDIR\x64\Ordelin.ocx"
    ${EnableX64FSRedirection}
  ${EndIf}
!endif

!ifdef BRIDGE
  ; The browsers' native program, its host manifests (Chromium-based browsers
  ; and Firefox need one each) and the keys that name them.
  SetOutPath "$INSTDIR"
  File "${X86}\ordelin-bridge.exe"
  File "${X86}\${HOST_NAME}.chromium.json"
  File "${X86}\${HOST_NAME}.firefox.json"
  WriteRegStr HKLM "Software\Google\Chrome\NativeMessagingHosts\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.chromium.json"
  WriteRegStr HKLM "Software\Chromium\NativeMessagingHosts\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.chromium.json"
  WriteRegStr HKLM "Software\Microsoft\Edge\NativeMessagingHosts\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.chromium.json"
  WriteRegStr HKLM "Software\Mozilla\NativeMessagingHosts\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.firefox.json"

  ${If} $extensionPolicy != ""
    !insertmacro ForceInstall "Software\Policies\Google\Chrome" "ChromePolicy"
    !insertmacro ForceInstall "Software\Policies\Chromium" "ChromiumPolicy"
    !insertmacro ForceInstall "Software\Policies\Microsoft\Edge" "EdgePolicy"
  ${EndIf}
  ${If} $firefoxPolicy != ""
    ; Written only where no one else's ExtensionSettings policy is set.
    ReadRegDWORD $R4 HKLM "${OWN_KEY}" "FirefoxPolicy"
    !insertmacro PolicyView
    ClearErrors
    ReadRegStr $R3 HKLM "Software\Policies\Mozilla\Firefox" "ExtensionSettings"
    ${If} ${Errors}
    ${OrIf} $R4 == 1
      WriteRegStr HKLM "Software\Policies\Mozilla\Firefox" "ExtensionSettings" \
        '{"${GECKO_ID}": {"installation_mode": "force_installed", "install_url": "$firefoxPolicy"}}'
      !insertmacro OwnView
      WriteRegDWORD HKLM "${OWN_KEY}" "FirefoxPolicy" 1
    ${Else}
      !insertmacro OwnView
      DetailPrint "Firefox's ExtensionSettings policy is set already: add ${GECKO_ID} to it"
    ${EndIf}
  ${EndIf}
!endif

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${OWN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\Ordelin.ocx"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"

  ${If} $failures != 0
    SetErrorLevel 3
    MessageBox MB_ICONSTOP|MB_OK "The control could not be registered." /SD IDOK
  ${EndIf}
SectionEnd

; The software token stands in for a key device's library. A key device
; library already on the system (the token maker's, in the system folder or
; in ours) is never replaced.
Section /o "Software token (for tests without a key device)" SecSoftToken
  ; Ours from an earlier install is replaced; anything else is kept.
  ReadRegDWORD $R1 HKLM "${OWN_KEY}" "SoftToken"
  ${If} $R1 != 1
    StrCpy $R2 ""
    ${If} ${FileExists} "$SYSDIR\${KEY_LIBRARY}"
    ${OrIf} ${FileExists} "$INSTDIR\${KEY_LIBRARY}"
      StrCpy $R2 "found"
    ${EndIf}
    ${If} ${RunningX64}
      ${DisableX64FSRedirection}
      ${If} ${FileExists} "$WINDIR\System32\${KEY_LIBRARY}"
        StrCpy $R2 "found"
      ${EndIf}
      ${EnableX64FSRedirection}
    ${EndIf}
    ${If} $R2 == "found"
      DetailPrint "a key device library is installed already; the software token is left out"
      Goto done
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${X86}\${KEY_LIBRARY}"
  File "${X86}\vzkey.exe"
!ifdef X64
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "${X64}\${KEY_LIBRARY}"
  ${EndIf}
!endif
  WriteRegDWORD HKLM "${OWN_KEY}" "SoftToken" 1
done:
SectionEnd

; The value of option $R1 (such as "/EXTENSIONPOLICY=") in the command line
; $R0, in $R2: the text after it up to the next option (" /" or ' "') or the
; end. GetOptions
; would end it at the first "/", and a URL has several.
Function OptionValue
  StrLen $R3 $R1
  StrCpy $R4 0
  StrCpy $R2 ""
  find:
    StrCpy $R5 $R0 $R3 $R4
    StrCmp $R5 "" done
    StrCmp $R5 $R1 found
    IntOp $R4 $R4 + 1
    Goto find
  found:
    IntOp $R4 $R4 + $R3
    StrCpy $R2 $R0 "" $R4
    StrCpy $R6 0
  cut:
    StrCpy $R5 $R2 2 $R6
    StrCmp $R5 "" trim
    StrCmp $R5 " /" end
    StrCmp $R5 ' "' end
    IntOp $R6 $R6 + 1
    Goto cut
  end:
    StrCpy $R2 $R2 $R6
  trim:
    ; a quoted option ("/NAME=VALUE") leaves its closing quote
    StrCpy $R5 $R2 1 -1
    StrCmp $R5 '"' 0 done
    StrCpy $R2 $R2 -1
  done:
FunctionEnd

; After the sections, whose indexes it uses.
Function .onInit
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 32
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SOFTTOKEN" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecSoftToken}
  ${EndIf}
  StrCpy $R1 "/EXTENSIONPOLICY="
  Call OptionValue
  StrCpy $extensionPolicy $R2
  StrCpy $R1 "/FIREFOXPOLICY="
  Call OptionValue
  StrCpy $firefoxPolicy $R2
  ; An earlier install's software token stays chosen on upgrade.
  ReadRegDWORD $R1 HKLM "${OWN_KEY}" "SoftToken"
  ${If} $R1 == 1
    !insertmacro SelectSection ${SecSoftToken}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 32
  ${EndIf}
FunctionEnd

Section "Uninstall"
  StrCpy $failures 0
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\x64\Ordelin.ocx"
    ${DisableX64FSRedirection}
    StrCpy $regsvr32 "$WINDIR\System32\regsvr32.exe"
    !insertmacro RegSvr "/u" "$INSTDIR\x64\Ordelin.ocx"
    ${EnableX64FSRedirection}
  ${EndIf}
  StrCpy $regsvr32 "$SYSDIR\regsvr32.exe"
  !insertmacro RegSvr "/u" "$INSTDIR\Ordelin.ocx"

  ReadRegDWORD $R1 HKLM "${OWN_KEY}" "SoftToken"
  ${If} $R1 == 1
    Delete "$INSTDIR\${KEY_LIBRARY}"
    Delete "$INSTDIR\x64\${KEY_LIBRARY}"
    Delete "$INSTDIR\vzkey.exe"
  ${EndIf}
  Delete "$INSTDIR\x64\Ordelin.ocx"
  RMDir "$INSTDIR\x64"
  Delete "$INSTDIR\Ordelin.ocx"

  Delete "$INSTDIR\ordelin-bridge.exe"
  Delete "$INSTDIR\${HOST_NAME}.chromium.json"
  Delete "$INSTDIR\${HOST_NAME}.firefox.json"
  DeleteRegKey HKLM "Software\Google\Chrome\NativeMessagingHosts\${HOST_NAME}"
  DeleteRegKey /ifempty HKLM "Software\Google\Chrome\NativeMessagingHosts"
  DeleteRegKey /ifempty HKLM "Software\Google\Chrome"
  DeleteRegKey /ifempty HKLM "Software\Google"
  DeleteRegKey HKLM "Software\Chromium\NativeMessagingHosts\${HOST_NAME}"
  DeleteRegKey /ifempty HKLM "Software\Chromium\NativeMessagingHosts"
  DeleteRegKey /ifempty HKLM "Software\Chromium"
  DeleteRegKey HKLM "Software\Microsoft\Edge\NativeMessagingHosts\${HOST_NAME}"
  DeleteRegKey /ifempty HKLM "Software\Microsoft\Edge\NativeMessagingHosts"
  DeleteRegKey /ifempty HKLM "Software\Microsoft\Edge"
  DeleteRegKey HKLM "Software\Mozilla\NativeMessagingHosts\${HOST_NAME}"
  DeleteRegKey /ifempty HKLM "Software\Mozilla\NativeMessagingHosts"
  DeleteRegKey /ifempty HKLM "Software\Mozilla"
  !insertmacro UnForceInstall "Software\Policies\Google\Chrome" "ChromePolicy"
  !insertmacro UnForceInstall "Software\Policies\Chromium" "ChromiumPolicy"
  !insertmacro UnForceInstall "Software\Policies\Microsoft\Edge" "EdgePolicy"
  !insertmacro PolicyView
  DeleteRegKey /ifempty HKLM "Software\Policies\Google"
  !insertmacro OwnView
  ReadRegDWORD $R1 HKLM "${OWN_KEY}" "FirefoxPolicy"
  ${If} $R1 == 1
    !insertmacro PolicyView
    DeleteRegValue HKLM "Software\Policies\Mozilla\Firefox" "ExtensionSettings"
    DeleteRegKey /ifempty HKLM "Software\Policies\Mozilla\Firefox"
    DeleteRegKey /ifempty HKLM "Software\Policies\Mozilla"
    !insertmacro OwnView
  ${EndIf}

  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${OWN_KEY}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${If} $failures != 0
    SetErrorLevel 3
  ${EndIf}
SectionEnd
