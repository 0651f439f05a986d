"""What the test servers share: a server ends with the test that started it."""

import os
import sys
import threading
import time


def exit_with_parent(watch_stdin):
    """Ends the process once the parent goes away or closes our input."""
    parent = os.getppid()

    def stdin_watch():
        try:
            while sys.stdin.buffer.read(65536):
                pass
        except OSError:
            pass
        os._exit(0)

    def parent_watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    if watch_stdin:
        threading.Thread(target=stdin_watch, daemon=True).start()
    threading.Thread(target=parent_watch, daemon=True).start()
