#!/usr/bin/env bash
# Makes the import flow's spreadsheet fixtures with real producers; the tests read the committed
# files. Needs keepassxc (for keepassxc-cli) and libreoffice-calc-nogui, only to make them.
#
#   keepassxc.csv      a database made by keepassxc-cli, exported by it as CSV
#   lo_accounts.xlsx   a password list typed as CSV, converted by LibreOffice (headless) to .xlsx
#   lo_accounts.xls    the same, to .xls (BIFF8, "MS Excel 97")
#
# Run from anywhere: bash app/importflow/testdata/generate.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- KeePassXC ----
db="$work/logins.kdbx"
pw="fixture-db-password"
printf '%s\n%s\n' "$pw" "$pw" | keepassxc-cli db-create -q -p "$db"
for g in Work Home "Home/Family"; do printf '%s\n' "$pw" | keepassxc-cli mkdir -q "$db" "$g"; done
add() {  # group/title, username, url, notes, password
  printf '%s\n%s\n' "$pw" "$5" | keepassxc-cli add -q -u "$2" --url "$3" --notes "$4" -p "$db" "$1"
}
add "Work/Company mail" "ann.smith" "https://mail.example.com" "Ask IT for the VPN token." 'Tr0ub4dor&3'
add "Work/Build server" "ci-bot" "https://ci.example.com/login" "" 'pa,ss"word with, commas'
add "Home/Bank" "ann1984" "https://www.bank.example" $'Card PIN is not here.\nSecurity question: first school.' 'S3cure!Bank'
add "Home/Family/Café Ünïcødé" "famille" "https://café.example" "Accents in the title." 'ß€✓ unicode'
add "Router" "admin" "192.168.1.1" "" 'router-admin'
add "No password yet" "someone" "https://shop.example.com" "" ''
printf '%s\n' "$pw" | keepassxc-cli export -q -f csv "$db" > "$here/keepassxc.csv"

# ---- LibreOffice ----
cat > "$work/lo_accounts.csv" <<'CSV'
Account,Web address,Login,Passcode,Comments,Security question
Electricity,https://power.example.com,ann@example.org,volt-4242,Paid monthly,Mother's maiden name
Library,library.example.org,A12345,books&more,,
"Shop, online",https://shop.example.com/account,ann,"p@ss,w""rd","Two lines
in one cell",
Router,192.168.0.1,admin,   spaced   ,,
,https://no-name.example.net,nameless,secret,,
Empty row,,,,,
CSV
(cd "$work" && HOME="$work" soffice --headless --infilter="CSV:44,34,76,1" --convert-to xlsx lo_accounts.csv >/dev/null)
(cd "$work" && HOME="$work" soffice --headless --infilter="CSV:44,34,76,1" --convert-to 'xls:MS Excel 97' lo_accounts.csv >/dev/null)
cp "$work/lo_accounts.xlsx" "$work/lo_accounts.xls" "$here/"
