#!/usr/bin/env python3
"""Drives every command of the command bridge through ui-harness (the real core and bridge on a
temporary data folder), with good and bad arguments.

usage: bridge_test.py UI_HARNESS
"""
import base64
import json
import os
import re
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BridgeError, Harness, qr_frame  # noqa: E402

PROGRAM = sys.argv[1]
PASSWORD = "correct horse battery staple"
WRONG = "Something went wrong."
SUGGEST = "press “Suggest a strong passphrase for me.”"
SYNC_MISSING = "Device sync isn’t available in this version of Elvarin."
SHARING_MISSING = "Sharing isn’t available in this version of Elvarin."
NOT_SHARED = "That vault isn’t shared any more."
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, want {want!r}")


# Every command that reads an argument record: one of its keys and a value of the wrong type.
ARG_COMMANDS = {
    "set_preferences": ("idle", '"5"'), "settings_menu": ("enabled", '"yes"'), "native_drag": ("id", "1"),
    "pick_file": ("purpose", "true"), "vault_create": ("password", "1"), "vault_unlock": ("remember", '"x"'),
    "change_master_password": ("current", "[]"), "password_strength": ("generated", "0"),
    "biometric_enable": ("password", "{}"), "list_entries": ("query", "1"), "get_entry": ("id", "1"),
    "save_entry": ("entry", '"x"'), "duplicate_entry": ("vaultId", "1"), "move_entry": ("id", "true"),
    "trash_entry": ("id", "1.5"), "restore_entry": ("id", "[]"), "copy_field": ("field", "1"),
    "reveal_password": ("id", "1"), "open_website": ("index", "1.5"), "copy_website": ("index", '"0"'),
    "delete_passkey": ("id", "1"), "create_vault": ("name", "1"), "rename_vault": ("name", "false"),
    "delete_vault": ("id", "1"), "restore_deleted_vault": ("id", "1"), "generate_password": ("kind", "1"),
    "copy_generated": ("password", "1"), "emergency_kit": ("password", "1"),
    "setup_other_computer": ("password", "1"), "protect_begin": ("password", "1"),
    "replace_key_begin": ("password", "1"), "check_secret_key": ("key", "1"), "scan_qr": ("width", '"1"'),
    "backup_vault": ("path", "1"), "set_backup_folder": ("create", '"x"'), "set_backup_options": ("keep", "-1"),
    "check_backup_file": ("path", "1"), "preview_restore": ("allowPrompt", "1"), "restore_vault": ("path", "1"),
    "inspect_file": ("password", "1"), "preview_mapping": ("headerRow", "1e3"), "import_review": ("mapping", None),
    "import_commit": ("indexes", '["1"]'), "inspect_export": ("path", "1"),
    "import_export_commit": ("byGroup", '"x"'), "sync_set_options": ("mailbox", "1"),
    "sync_remove_device": ("id", "1"), "sync_pair_start": ("password", "1"), "sync_join_start": ("qr", "1"),
    "sync_join_password": ("password", "1"), "scan_pairing_qr": ("grey", "1"), "share_vault": ("to", "1"),
    "share_accept": ("code", "1"), "share_leave": ("share", "1"), "share_remove_access": ("account", "1"),
    "share_revoke_invite": ("invite", "1"), "copy_invite": ("text", "1"), "scan_invite_qr": ("height", "[]"),
    "browser_open_store": ("browser", "1"),
}


def test_table_and_decoding(h):
    # Names: exact bytes only.
    for name in ["Get_state", "get_state ", "GET_STATE", "", "get-state", "nope"]:
        eq(h.error(name, raw="{}"), WRONG, f"command name {name!r}")
    # get_state reads no arguments at all.
    for raw in ["{}", "null", "", "[1,", '{"a":1,"a":2}']:
        check(h.invoke_raw("get_state", raw)["ok"], f"get_state with {raw!r}")
    for name, (key, wrong_value) in ARG_COMMANDS.items():
        bad = [('{"%s":"a","%s":"b"}' % (key, key)), b'{"%s":"\xff"}' % key.encode(), "{} x", "[]", "5", "{",
               '{"%s":1}{}' % key]
        if wrong_value is not None:
            bad.append('{"%s":%s}' % (key, wrong_value))
        for raw in bad:
            eq(h.invoke_raw(name, raw), {"ok": False, "error": WRONG}, f"{name} with {raw!r}")
    # Numbers: fractions, exponents, out of range and negative unsigned values are refused.
    for raw in ['{"idle":5.0}', '{"idle":5e0}', '{"idle":-5}', '{"idle":4294967296}', '{"clipboard":"30"}']:
        eq(h.error("set_preferences", raw=raw), WRONG, f"set_preferences {raw}")
    eq(h.error("set_preferences", {"idle": 7}), "Unsupported idle lock time.", "idle 7")


def test_setup_and_unlock(h):
    state = h.invoke("get_state")
    eq((state["lock"], state["mode"], state["vault_exists"], state["platform"]), ("setup", "none", False, "linux"),
       "fresh state")
    eq(state["notice"], None, "no notice is null")
    eq(state["last_browser"], None, "no browser action is null")
    eq(h.error("vault_unlock", {"password": PASSWORD}), "No vault was found on this computer.", "unlock before create")
    eq(h.error("vault_create", {"password": "short"}),
       "This password is on a list of common passwords. Try four random words, or " + SUGGEST, "common password refused")
    eq(h.error("vault_create", {"password": "Zq8#vT2!mKp"}),
       "This password is too short. It has 11 characters, and at least 12 are needed. Add another word, or " + SUGGEST,
       "short master password refused")
    eq(h.invoke("vault_create", {"password": PASSWORD}), None, "vault_create")
    state = h.invoke("get_state")
    eq((state["lock"], state["vault_protected"], state["kit_pending"]), ("unlocked", True, True), "after create")
    eq([v["id"] for v in state["vaults"]], ["default"], "one vault")
    eq(state["vaults"][0], {"id": "default", "name": "My Vault", "count": 0, "default": True}, "vault row")
    eq(h.invoke("lock"), None, "lock")
    state = h.invoke("get_state")
    eq((state["lock"], state["vaults"], state["entry_count"], state["kit_pending"]), ("locked", [], 0, False),
       "locked state")
    info = h.invoke("lock_info")
    eq((info["protected"], info["key"], info["biometric_available"]), (True, "stored", False), "lock_info")
    eq(h.error("vault_unlock", {"password": "not the password!"}), "That master password is not correct.",
       "wrong password")
    eq(h.invoke("vault_unlock", {"password": PASSWORD, "remember": False, "allowPrompt": False}), {}, "unlock")
    eq(h.invoke("activity"), None, "activity")
    check(h.invoke("suggest_master_passphrase").count(" ") >= 3, "suggested passphrase")
    s = h.invoke("password_strength", {"password": "password"})
    eq((s["ok"], list(s)), (False, ["score", "label", "hint", "ok"]), "strength of a common password")
    g = h.invoke("password_strength", {"password": "Kq7#vL9!pX2@", "generated": True})
    check(isinstance(g["score"], int), "generated strength")


def test_logins(h):
    eq(h.invoke("list_trash"), [], "empty trash is []")
    eq(h.invoke("empty_trash"), 0, "emptying an empty trash")
    eq(h.control("GET", "sounds"), 0, "no sound for an empty trash")
    eid = h.invoke("save_entry", {"entry": {"title": "Example", "websites": ["example.com", "https://b.example/x"],
                                            "username": "ann", "password": "hunter2hunter2", "notes": "n"}})
    check(re.fullmatch(r"[0-9a-f-]{36}", eid) is not None, "new entry id")
    rows = h.invoke("list_entries", {"query": "exam", "vaultId": ""})
    eq([(r["id"], r["title"], r["site"], r["has_password"], r["vault"]) for r in rows],
       [(eid, "Example", "example.com", True, "My Vault")], "list_entries")
    check("kind" not in rows[0], "a login row has no kind")
    d = h.invoke("get_entry", {"id": eid})
    eq(list(d), ["id", "title", "vault_id", "vault", "websites", "web_hosts", "openable", "username", "notes",
                 "has_password"], "entry detail keys")
    eq(d["openable"], [True, True], "openable")
    # Keys are case-sensitive: "ID" is not "id"; an extra key changes nothing.
    eq(h.error("get_entry", raw=json.dumps({"ID": eid})), h.error("get_entry", {"id": ""}), "upper-case key")
    eq(h.invoke("get_entry", {"id": eid, "extra": [1, {"a": None}]})["id"], eid, "extra key ignored")
    eq(h.invoke("reveal_password", {"id": eid}), "hunter2hunter2", "reveal")
    eq(h.invoke("copy_field", {"id": eid, "field": "password"}), 30, "copy_field answers the setting")
    eq(h.control("GET", "clipboard")["secrets"][-1], {"text": "hunter2hunter2", "seconds": 30}, "copied secret")
    for secs in [15, 30, 60, 120]:
        h.invoke("set_preferences", {"clipboard": secs})
        eq(h.invoke("copy_invite", {"text": "EVS1-invite"}), 120, f"copy_invite with {secs}")
        eq(h.invoke("copy_field", {"id": eid, "field": "username"}), secs, f"copy_field with {secs}")
    h.invoke("set_preferences", {"clipboard": 30})
    eq(h.invoke("copy_generated", {"password": "Gen-Erated-1"}), 30, "copy_generated")
    h.invoke("open_website", {"id": eid, "index": 1})
    h.invoke("open_website", {"id": eid})
    eq(h.control("GET", "opened"), ["https://b.example/x", "https://example.com"], "opened addresses")
    eq(h.invoke("copy_website", {"id": eid, "index": 0}), None, "copy_website")
    eq(h.control("GET", "clipboard")["text"], "https://example.com", "website on the clipboard as plain text")
    dup = h.invoke("duplicate_entry", {"id": eid, "vaultId": "default"})
    check(dup != eid, "duplicate has its own id")
    vid = h.invoke("create_vault", {"name": "Work", "id": "ignored"})
    eq(h.invoke("move_entry", {"id": dup, "vaultId": vid}), None, "move")
    eq(h.invoke("rename_vault", {"id": vid, "name": "Office"}), None, "rename")
    state = h.invoke("get_state")
    eq([(v["name"], v["count"]) for v in state["vaults"]], [("My Vault", 1), ("Office", 1)], "vault rows")
    eq(h.invoke("trash_entry", {"id": eid}), None, "trash")
    eq(h.control("GET", "sounds"), 0, "trashing plays no sound")
    trash = h.invoke("list_trash")
    eq([t["id"] for t in trash], [eid], "trash list")
    eq(h.invoke("restore_entry", {"id": eid}), None, "restore entry")
    eq(h.invoke("delete_vault", {"id": vid}), 1, "delete vault moves its logins to the trash")
    eq(h.control("GET", "sounds"), 0, "deleting a vault plays no sound")
    restored = h.invoke("restore_deleted_vault", {"id": vid})
    eq((restored["id"], restored["name"], restored["count"]), (vid, "Office", 1), "restore vault")
    h.invoke("trash_entry", {"id": dup})
    eq(h.invoke("empty_trash"), 1, "empty trash")
    eq(h.control("GET", "sounds"), 1, "emptying plays the sound once")
    eq(h.error("delete_passkey", {"id": "nope"}), "That login no longer exists.", "delete_passkey reaches the vault")
    n = h.invoke("add_demo_logins")
    check(isinstance(n, int) and n > 0, "demo logins")
    eq(h.invoke("add_demo_logins"), 0, "demo logins only once")


def test_generator(h):
    eq(h.error("generate_password", {}), WRONG, "generate without kind")
    eq(h.error("generate_password", {"kind": "Password"}), WRONG, "kind in other case")
    pw = h.invoke("generate_password", {"kind": "password"})
    eq(len(pw), 20, "default password length")
    check(any(c.isdigit() for c in pw), "default password has a digit")
    eq(len(h.invoke("generate_password", {"kind": "password", "password": {"length": 32}})), 32, "length 32")
    words = h.invoke("generate_password", {"kind": "passcode"})
    check(len(words.split(" ")) >= 3, "passcode words")
    eq(len(h.invoke("generate_password", {"kind": "passcode", "passcode": {"words": 5, "number": False,
                                                                            "symbol": False}}).split(" ")), 5,
       "five words")
    eq(h.error("generate_password", {"kind": "password", "password": {"length": -1}}), WRONG, "bad options")


def test_kit_and_keys(h):
    kit = h.invoke("new_vault_kit")
    eq(list(kit), ["secret_key", "qr", "date"], "kit keys")
    check(kit["secret_key"].startswith("EV"), "kit key text")
    check(re.fullmatch(r"\d{4}-\d\d-\d\d", kit["date"]) is not None, "kit date")
    eq(h.invoke("confirm_kit"), None, "confirm kit")
    eq(h.error("new_vault_kit"),
       "Your Emergency Kit has already been printed. To print it again, go to Settings › Secret Key.", "kit after confirm")
    eq(h.error("emergency_kit", {"password": "not the password!"}), "That master password is not correct.",
       "kit with wrong password")
    eq(h.invoke("emergency_kit", {"password": PASSWORD})["secret_key"], kit["secret_key"], "reprint")
    other = h.invoke("setup_other_computer", {"password": PASSWORD})
    eq((list(other), other["seconds"]), (["secret_key", "qr", "date", "seconds"], 180), "setup kit")
    eq(h.error("setup_other_computer", {"password": "nope nope nope"}), "That master password is not correct.",
       "setup kit with wrong password")
    eq(h.error("protect_begin", {"password": PASSWORD}), "Your vault already has a Secret Key.", "protect twice")
    eq(h.error("protect_finish"), "Start again from “Add extra protection”.", "protect_finish without begin")
    eq(h.error("replace_key_finish"), "Start again from “Replace my Secret Key”.", "replace_finish without begin")
    eq(h.invoke("check_secret_key", {"key": kit["secret_key"].lower()}), kit["secret_key"], "check_secret_key")
    # The kit's QR code, read back from a camera frame.
    w, hgt, grey = qr_frame(kit["secret_key"])
    eq(h.invoke("scan_qr", {"width": w, "height": hgt, "grey": grey}), kit["secret_key"], "scan_qr")
    eq(h.invoke("scan_qr", {"width": 8, "height": 8, "grey": base64.b64encode(b"\xff" * 64).decode()}), "",
       "a frame without a code")
    for bad in [{"width": 8, "height": 8, "grey": base64.b64encode(b"\xff" * 63).decode()},
                {"width": 0, "height": 8, "grey": ""},
                {"width": -8, "height": -8, "grey": base64.b64encode(b"\xff" * 64).decode()},
                {"width": 100000, "height": 1, "grey": base64.b64encode(b"\xff" * 100000).decode()},
                {"width": 4294967296, "height": 4294967296, "grey": ""},
                {"width": 8, "height": 8, "grey": "not base64!"}]:
        for name in ["scan_qr", "scan_pairing_qr", "scan_invite_qr"]:
            eq(h.error(name, bad), WRONG, f"{name} with width {bad['width']}")
    eq(h.error("scan_pairing_qr", {"width": w, "height": hgt, "grey": grey}),
       "That’s the QR code from an Emergency Kit. On your other device, open Settings › Sync › “Set up another "
       "computer or phone” and scan the code it shows.", "kit QR in the pairing scanner")
    eq(h.error("scan_invite_qr", {"width": w, "height": hgt, "grey": grey}),
       "That isn’t an Elvarin invite code. Check that you copied all of it. It starts with “EVS1-”.",
       "kit QR in the invite scanner")
    new = h.invoke("replace_key_begin", {"password": PASSWORD})
    check(new["secret_key"] != kit["secret_key"], "a new key")
    res = h.invoke("replace_key_finish")
    eq(res, {"backup": "", "stored": True}, "replace finish")
    h.invoke("lock")
    eq(h.invoke("vault_unlock", {"password": PASSWORD}), {}, "unlock with the remembered new key")
    h.invoke("replace_key_begin", {"password": PASSWORD})
    eq(h.invoke("cancel_pending_key"), None, "cancel pending key")
    eq(h.error("replace_key_finish"), "Start again from “Replace my Secret Key”.", "finish after cancel")
    info = h.invoke("secret_key_info")
    eq((info["protected"], info["on_this_computer"], info["unprotected_copies"]), (True, True, []), "secret_key_info")
    eq(h.invoke("remove_unprotected_copies"), 0, "nothing to remove")
    bio = h.invoke("biometric_info")
    eq(bio["available"], False, "no biometric unlock here")
    check(bio.get("reason"), "biometric reason")
    eq(h.invoke("biometric_unlock"), {"needs": "password"}, "biometric unlock off")
    eq(h.error("biometric_enable", {"password": PASSWORD}),
       "This computer can’t unlock Elvarin with Touch ID or Windows Hello.", "biometric enable refused")
    eq(h.invoke("biometric_disable")["enabled"], False, "biometric disable")


def test_dialogs(h):
    h.control("POST", "reset")
    eq(h.invoke("pick_file", {"purpose": "Backup"}), None, "pick_file with an unknown purpose")
    eq(h.control("GET", "dialogs"), [], "no dialog for an unknown purpose")
    h.control("POST", "dialog", "/tmp/x.elvarin")
    eq(h.invoke("pick_file", {"purpose": "backup"}), "/tmp/x.elvarin", "pick_file backup")
    eq(h.invoke("pick_file", {"purpose": "export"}), None, "cancelled dialog")
    eq(h.invoke("pick_file", {"purpose": "import"}), None, "cancelled import dialog")
    eq(h.invoke("pick_backup_folder"), None, "cancelled folder dialog")
    eq(h.invoke("pick_backup_destination"), None, "cancelled save dialog")
    shown = h.control("GET", "dialogs")
    eq([(d["kind"], d["title"]) for d in shown],
       [("open", "Choose an Elvarin backup"), ("open", "Choose the file you exported"),
        ("open", "Choose a spreadsheet to import"), ("folder", "Choose a folder for your backups"),
        ("save", "Save an encrypted backup")], "dialogs shown")
    eq(shown[1]["filters"], [{"label": "Bitwarden or 1Password export", "patterns": ["*.json", "*.csv", "*.1pux"]},
                             {"label": "All files", "patterns": ["*"]}], "export filters")
    check(re.fullmatch(r"Elvarin Backup \d{4}-\d\d-\d\d\.elvarin", shown[4]["default_name"]) is not None,
          "save dialog's default name")
    eq(h.invoke("settings_menu", {"enabled": True}), None, "settings_menu")
    eq(h.invoke("print_page"), False, "print_page")
    eq(h.invoke("native_drag", {"id": "x"}), False, "native_drag")
    eq(h.invoke("dismiss_notice"), None, "dismiss_notice")
    eq(h.invoke("finish_browser_step"), None, "finish_browser_step")
    eq(h.invoke("get_state")["browser_step_done"], True, "browser step done")


def test_backups_and_restore(h, work):
    backups = os.path.join(work, "backups")
    os.makedirs(backups)
    view = h.invoke("set_backup_folder", {"path": backups, "create": False})
    eq(view["folder"], backups, "backup folder")
    view = h.invoke("set_backup_options", {"daily": True, "keep": 5})
    eq((view["daily"], view["keep"]), (True, 5), "backup options")
    eq(h.error("set_backup_options", {"keep": 0}), "Please choose a number of copies from 1 to 365.", "keep 0")
    view = h.invoke("backup_now")
    check(view["last_at"] is not None, "backup made")
    made = sorted(os.listdir(backups))
    check(len(made) == 1 and made[0].endswith(".elvarin"), f"one backup file: {made}")
    backup = os.path.join(backups, made[0])
    suggestions = h.invoke("backup_folder_suggestions")
    eq(suggestions, [], "no places on this test computer")
    chosen = os.path.join(work, "chosen.elvarin")
    eq(h.invoke("backup_vault", {"path": chosen}), None, "backup to a chosen file")
    eq(h.invoke("check_backup_file", {"path": chosen}), {"file_name": "chosen.elvarin", "protected": True},
       "check_backup_file")
    before = h.invoke("get_state")["entry_count"]
    h.invoke("save_entry", {"entry": {"title": "After the backup", "password": "x"}})
    eq(h.error("confirm_restore"), "Please choose the backup again.", "confirm without preview")
    preview = h.invoke("preview_restore", {"path": chosen, "password": PASSWORD})
    eq(list(preview), ["file_name", "saved", "logins", "vaults", "has_current", "current_logins", "backup_to"],
       "preview keys")
    eq((preview["logins"], preview["current_logins"], preview["has_current"]), (before, before + 1, True), "preview")
    result = h.invoke("confirm_restore")
    check(result["kept"] is not None and os.path.exists(result["kept"]), "replaced vault file kept")
    check(result.get("backed_up_to"), "safety backup made first")
    eq(len(os.listdir(backups)), 2, "safety backup in the folder")
    eq(h.invoke("get_state")["entry_count"], before, "restored content")
    eq(h.error("confirm_restore"), "Please choose the backup again.", "second confirm")
    h.invoke("preview_restore", {"path": chosen, "password": PASSWORD})
    eq(h.invoke("cancel_restore"), None, "cancel restore")
    eq(h.error("confirm_restore"), "Please choose the backup again.", "confirm after cancel")
    # Damaged and foreign files.
    with open(chosen, "rb") as f:
        data = f.read()
    cut = os.path.join(work, "cut.elvarin")
    with open(cut, "wb") as f:
        f.write(data[: len(data) // 2])
    check("isn’t an Elvarin backup" in h.error("check_backup_file", {"path": cut}), "truncated backup")
    eq(h.error("check_backup_file", {"path": work}),
       "This file isn’t an Elvarin backup, or it’s damaged. Please choose another file. Elvarin backups end in "
       "“.elvarin”.", "a folder as backup")
    eq(h.error("check_backup_file", {"path": os.path.join(work, "missing.elvarin")}),
       "That backup file couldn’t be found. It may have been moved or deleted.", "missing backup")
    check("you had when the backup was saved" in h.error("preview_restore", {"path": chosen, "password": "wrong one!"}),
          "wrong password for a backup")
    newer = os.path.join(work, "newer.elvarin")
    doc = json.loads(data)
    doc["version"] = 99
    with open(newer, "w") as f:
        json.dump(doc, f)
    eq(h.error("check_backup_file", {"path": newer}), "This backup was saved by a newer version of Elvarin. Please update.",
       "newer version")
    result = h.invoke("restore_vault", {"path": backup, "password": PASSWORD})
    check("kept" in result, "restore_vault")


def test_neighbours(h):
    # Import without the import subsystem: the flow's own answers for "nothing read yet".
    eq(h.error("preview_mapping", {"sheet": "S", "columns": None}), "Choose a file first.", "preview without columns")
    eq(h.error("preview_mapping", {"sheet": "S", "columns": [{"column": 0, "header": "a", "field": "title"}]}),
       "Choose a file first.", "preview with columns")
    eq(h.error("preview_mapping", {"sheet": "S", "columns": [{"column": 0, "header": "a", "field": "nope"}]}), WRONG,
       "unknown field")
    eq(h.error("preview_mapping", {"sheet": "S", "columns": {"column": 0}}), WRONG, "columns not a list")
    mapping = {"sheet": "S", "header_row": 0, "columns": [{"column": 0, "header": "a", "field": "title"}]}
    eq(h.error("import_review", {"mapping": mapping}), "Choose a file first.", "import_review")
    eq(h.error("import_review", {"mapping": {"sheet": "S"}}), WRONG, "incomplete mapping")
    eq(h.error("import_commit", {"indexes": [0], "vaultId": ""}), "Nothing to import. Start again.", "import_commit")
    eq(h.invoke("cancel_pending"), None, "cancel_pending")
    missing = os.path.join(tempfile.gettempdir(), "elvarin-no-such-folder", "x")
    eq(h.error("inspect_file", {"path": missing + ".csv"}),
       f"We can't find the spreadsheet at \"{missing}.csv\". It may have been moved, renamed, or deleted, or the drive "
       "it's on isn't connected. Choose the file again.", "inspect_file answers")
    eq(h.error("inspect_export", {"path": missing + ".json"}),
       "Elvarin can’t find that file. It may have been moved, renamed or deleted. Please choose it again.",
       "inspect_export answers")
    eq(h.error("import_export_commit", {"vaultId": "", "byGroup": True}), "Nothing to import. Please start again.",
       "import_export_commit")
    # Device sync and sharing without their subsystems.
    view = h.invoke("sync_view")
    eq((view["available"], view["enabled"], view["devices"]), (True, False, []), "sync_view")
    eq(h.error("sync_set_options", {"enabled": True}), SYNC_MISSING, "sync options")
    eq(h.error("sync_remove_device", {"id": "x"}), "That device isn’t syncing with this computer.", "remove device")
    eq(h.error("sync_pair_start", {"password": PASSWORD}), SYNC_MISSING, "pair start")
    eq(h.invoke("sync_pair_status")["state"], "none", "pair status")
    eq(h.invoke("sync_pair_cancel"), None, "pair cancel")
    eq(h.error("sync_join_start", {"qr": "", "code": "", "secret_key": "", "password": "x"}), SYNC_MISSING, "join")
    eq(h.invoke("sync_join_status"), {"state": "none"}, "join status")
    eq(h.invoke("sync_join_password", {"password": "x"}), {"state": "none"}, "join password")
    eq(h.invoke("sync_join_cancel"), None, "join cancel")
    sharing = h.invoke("sharing_view")
    eq((sharing["available"], sharing["owned"], sharing["with_me"]), (False, [], []), "sharing_view")
    for name, args, want in [("share_vault", {"vault_id": "x", "to": "B", "from": "A"}, SHARING_MISSING),
                             ("share_accept", {"code": "EVS1", "password": PASSWORD}, SHARING_MISSING),
                             ("share_leave", {"share": "s"}, NOT_SHARED),
                             ("share_remove_access", {"share": "s", "account": "a"}, NOT_SHARED),
                             ("share_revoke_invite", {"share": "s", "invite": "i"}, NOT_SHARED)]:
        eq(h.error(name, args), want, f"{name} answers")
    # The browser set-up, on the test's own registry.
    apps = h.invoke("browser_apps")
    eq(sorted(a["id"] for a in apps), ["chrome", "edge", "firefox"], "browser_apps")
    check(all(set(s) == {"browser", "detected", "installed", "location"} for s in h.invoke("browser_status")),
          "browser_status")
    def helper_missing(text):
        m = re.fullmatch(r"The Elvarin browser helper is missing \((.+)\)\. Reinstall Elvarin\.", text)
        return m is not None and m.group(1).endswith("/elvarin-native-host")

    check(helper_missing(h.error("browser_install")), "browser_install without the host program")
    eq(h.invoke("get_state")["browser_integration"], True, "browser integration on")
    check(isinstance(h.invoke("browser_remove"), list), "browser_remove")
    eq(h.invoke("get_state")["browser_integration"], False, "browser integration off")
    # With browser filling off, the store page is opened only after registering, which fails here.
    check(helper_missing(h.error("browser_open_store", {"browser": "chrome"})), "browser_open_store")
    # Updates without the updater.
    check(h.error("check_for_update").startswith("Elvarin couldn't check for updates"), "check_for_update")
    eq(h.error("install_update"), "There’s no update to install. Check for updates first.", "install_update")


def test_events(h):
    next_event = h.events()
    h.control("POST", "emit/state-changed")
    eq(next_event(), {"name": "state-changed"}, "state-changed event")
    h.control("POST", "emit/update-progress", "42")
    eq(next_event(), {"name": "update-progress", "payload": 42}, "update-progress event")


def test_set_aside(h):
    h.invoke("lock")
    name = h.invoke("vault_set_aside")
    check(name.startswith("vault"), f"set aside: {name}")
    state = h.invoke("get_state")
    eq((state["lock"], state["vault_exists"]), ("setup", False), "after set aside")


def main():
    h = Harness(PROGRAM)
    try:
        with tempfile.TemporaryDirectory() as work:
            for test in [test_table_and_decoding, test_setup_and_unlock, test_logins, test_generator,
                         test_kit_and_keys, test_dialogs, lambda h: test_backups_and_restore(h, work),
                         test_neighbours, test_events, test_set_aside]:
                try:
                    test(h)
                except Exception:
                    failures.append(traceback.format_exc())
                    print(failures[-1])
    finally:
        h.close()
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
