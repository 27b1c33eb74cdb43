"""What the page editor tells after each kind of save, in a real Firefox
(see editor_status)."""

import browsertest
import editor_session
import editor_status
import hosttest


class FirefoxStatusTest(editor_status.StatusScenarios, browsertest.BrowserTestCase):
    Editor = editor_session.FirefoxEditor


if __name__ == "__main__":
    hosttest.main()
