"""What the page editor tells after each kind of save, in a real Chromium
(see editor_status)."""

import browsertest
import editor_session
import editor_status
import hosttest


class ChromiumStatusTest(editor_status.StatusScenarios, browsertest.BrowserTestCase):
    Editor = editor_session.ChromiumEditor


if __name__ == "__main__":
    hosttest.main()
