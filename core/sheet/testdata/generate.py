#!/usr/bin/python3
"""Makes the spreadsheet fixtures of the sheet reader tests with real producers.

openpyxl writes an .xlsx with several sheets (one hidden, one with merged cells and an offset
origin, one empty), dates, numbers and long texts, plus one with protection set; LibreOffice
(headless) converts it to its own .xlsx and to .xls in BIFF8 ("MS Excel 97"), and writes the
CSV files in UTF-8, UTF-16 and Windows-1252; Gnumeric's ssconvert writes the .xls in BIFF5
(Excel 95), which LibreOffice no longer writes; xlwt writes a BIFF8 workbook whose shared
strings run over CONTINUE records, with sheet and workbook protection; XlsxWriter writes
texts with characters that SpreadsheetML escapes as _xHHHH_ (a carriage return, a control
character, a typed escape), which LibreOffice then writes its own way. Needs
python3-openpyxl, python3-xlwt, python3-xlsxwriter, libreoffice-calc-nogui and gnumeric, only
to make the fixtures: the tests read the committed files.

Run from anywhere: /usr/bin/python3 core/sheet/testdata/generate.py
"""
import datetime
import os
import shutil
import subprocess
import tempfile

import openpyxl
from openpyxl.workbook.protection import WorkbookProtection
import xlsxwriter
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

LONG = "".join(chr(ord("a") + i % 26) for i in range(3000))
LOGINS = [
    ["Title", "URL", "Username", "Password", "Notes", "Count", "Created"],
    ["Example", "https://example.com", "alice", 'p@ss,w"rd', "line one\nline two", 3, datetime.date(2024, 1, 15)],
    ["Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9", "https://xn--caf-dma.example", "bob", "\u00df\u20ac\u2713", None, 2.5, None],
    [None, None, None, None, None, None, None],
    ["Long", None, "carol", "x", LONG, -7, datetime.date(1999, 12, 31)],
]


def logins_book(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Logins"
    for row in LOGINS:
        ws.append(row)
    hidden = wb.create_sheet("Hidden")
    hidden["A1"] = "secret sheet"
    hidden["B2"] = 42
    hidden.sheet_state = "hidden"
    merged = wb.create_sheet("Merged")
    merged["B3"] = "Merged title"
    merged.merge_cells("B3:D3")
    merged["B4"] = "left"
    merged["D5"] = 0.1
    wb.create_sheet("Empty")
    wb.save(path)


def protected_book(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Locked"
    ws["A1"] = "locked"
    ws.protection.sheet = True
    ws.protection.password = "pw"
    other = wb.create_sheet("Open")
    other["A1"] = "open"
    wb.security = WorkbookProtection(lockStructure=True)
    wb.save(path)


def csv_book(path):
    # Characters that Windows-1252 can hold, so that all three encodings carry the same text.
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    for row in [["name", "user", "password"], ["Caf\u00e9", "\u00e9l\u00e8ve", "\u20ac5;x"], ["plain", "bob", 'say "hi"']]:
        ws.append(row)
    wb.save(path)


def xlwt_book(path):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Strings")
    # Enough shared strings to run over several CONTINUE records, some with characters
    # outside Latin-1 so that pieces switch between 8- and 16-bit forms.
    for i in range(400):
        text = ("row %03d " % i) + ("\u0436" if i % 3 == 0 else "x") * 40
        ws.write(i, 0, text)
        ws.write(i, 1, i * 1.5)
    ws.protect = True
    ws.password = "pw"
    wb.protect = True
    wb.save(path)


# Texts that XlsxWriter writes with _xHHHH_ escapes in its shared strings.
ESCAPED = ["note\r\nsecond line", "typed _x0041_ here", "bell\x07ring", "tab\there",
           "plain_x_y", "two _x005F_ escapes _x000D_"]


def escapes_book(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Escapes")
    for i, text in enumerate(ESCAPED):
        ws.write_string(i, 0, text)
    wb.close()


def soffice(src, fmt, outdir):
    subprocess.run(
        ["soffice", "--headless", "--norestore", "--convert-to", fmt, "--outdir", outdir, src],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    work = tempfile.mkdtemp()
    try:
        logins_book(os.path.join(HERE, "openpyxl_logins.xlsx"))
        protected_book(os.path.join(HERE, "openpyxl_protected.xlsx"))
        xlwt_book(os.path.join(HERE, "xlwt_strings.xls"))
        escapes_book(os.path.join(HERE, "xlsxwriter_escapes.xlsx"))
        out = os.path.join(work, "escapes")
        os.makedirs(out)
        soffice(os.path.join(HERE, "xlsxwriter_escapes.xlsx"), "xlsx:Calc MS Excel 2007 XML", out)
        shutil.move(os.path.join(out, "xlsxwriter_escapes.xlsx"), os.path.join(HERE, "lo_escapes.xlsx"))
        src = os.path.join(work, "logins.xlsx")
        shutil.copy(os.path.join(HERE, "openpyxl_logins.xlsx"), src)
        for fmt, name in [("xlsx:Calc MS Excel 2007 XML", "lo_logins.xlsx"),
                          ("xls:MS Excel 97", "lo_logins_biff8.xls")]:
            out = os.path.join(work, fmt.split(":")[1].replace(" ", "_"))
            os.makedirs(out)
            soffice(src, fmt, out)
            produced = os.path.join(out, os.listdir(out)[0])
            shutil.move(produced, os.path.join(HERE, name))
        # LibreOffice no longer writes Excel 95 (BIFF5); Gnumeric's ssconvert does.
        subprocess.run(["ssconvert", "--export-type=Gnumeric_Excel:excel_biff7", src,
                        os.path.join(HERE, "gnumeric_logins_biff5.xls")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        csv_src = os.path.join(work, "people.xlsx")
        csv_book(csv_src)
        # Filter options: separator 44 (comma), text delimiter 34 ("), character set.
        for charset, name in [("76", "lo_utf8.csv"), ("65535", "lo_utf16.csv"), ("1", "lo_cp1252.csv")]:
            out = os.path.join(work, "csv" + charset)
            os.makedirs(out)
            soffice(csv_src, "csv:Text - txt - csv (StarCalc):44,34," + charset, out)
            shutil.move(os.path.join(out, "people.csv"), os.path.join(HERE, name))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
