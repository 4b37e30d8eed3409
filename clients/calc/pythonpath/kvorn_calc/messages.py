"""Messages to the chemist: a dialog in Calc, or, when the environment
variable KVORN_CALC_MESSAGES names a file, one JSON line appended to that
file instead (so that a headless office, where no dialog can be answered,
can be tested). Every message of the extension goes through show()."""

import json
import os
import threading

_lock = threading.Lock()
TITLE = "Kvorn"


def show(ctx, kind, text, frame=None):
    """kind: "error", "warning" or "info"."""
    log = os.environ.get("KVORN_CALC_MESSAGES")
    if log:
        with _lock, open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"kind": kind, "text": text}) + "\n")
        return
    _dialog(ctx, kind, text, frame)


def _dialog(ctx, kind, text, frame):
    from com.sun.star.awt.MessageBoxType import ERRORBOX, INFOBOX, WARNINGBOX
    from com.sun.star.awt.MessageBoxButtons import BUTTONS_OK
    box_type = {"error": ERRORBOX, "warning": WARNINGBOX}.get(kind, INFOBOX)
    smgr = ctx.ServiceManager
    toolkit = smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", ctx)
    if frame is None:
        desktop = smgr.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        frame = desktop.getCurrentFrame()
    if frame is None:
        return
    box = toolkit.createMessageBox(frame.getContainerWindow(), box_type, BUTTONS_OK, TITLE, text)
    box.execute()
    box.dispose()
