#!/usr/bin/env bash
# The shipped launcher's load-time imports. Windows takes a DLL that a program imports from the
# program's own folder first (a launcher run from Downloads beside a planted DLL would run that
# DLL's code), except for the KnownDLLs, which always come from System32. So every DLL in the
# import table must be one of those, unless the executable's load configuration sets the
# dependent-load flag LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800); the build sets no such flag (the
# linker of binutils 2.40 cannot), so here every import must be a KnownDLL. Libraries that the
# launcher needs beyond them are loaded at run time from System32 by name, after
# SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), which the import table must show too.
#
#   tests/program/launcher_imports.sh <objdump> <launcher .exe>
set -euo pipefail
objdump=$1
exe=$2

# Present in HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10 and
# 11 alike (ntdll.dll is always loaded from System32 and needs no entry).
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
  gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
  ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll
  shlwapi.dll user32.dll wldap32.dll ws2_32.dll ntdll.dll "

table=$("$objdump" -p "$exe")
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$table")
[ -n "$dlls" ] || { echo "no import table read from $exe" >&2; exit 1; }
echo "load-time imports of $(basename "$exe"):"
sed 's/^/  /' <<<"$dlls"

failures=0
while read -r dll; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  case "$known" in
    *" $lower "*) ;;
    *) echo "FAIL $dll is not a KnownDLL: Windows would look for it in the program's folder first" >&2
       failures=$((failures + 1)) ;;
  esac
done <<<"$dlls"

# The imported functions of KERNEL32: SetDefaultDllDirectories among them.
kernel32=$(awk '/DLL Name: KERNEL32.dll/{k=1; next} /DLL Name:/{k=0} k' <<<"$table")
if ! grep -qw SetDefaultDllDirectories <<<"$kernel32"; then
  echo "FAIL SetDefaultDllDirectories is not imported: later loads by name would search the program's folder" >&2
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]
