"""What the browser suites share: stopping the processes a suite started and waiting for a
page's script to say yes."""

import shutil
import subprocess
import time


def stop_process(process):
    """Stops the bridge or the device world, each of which ends when its standard input ends."""
    process.stdin.close()
    try:
        process.wait(60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(30)
    reader = getattr(process, "reader", None)  # the world's output drain
    if reader is not None:
        reader.join(30)


def stop_started(suite, *folders):
    """Quits the browser and stops the bridge, the fake portal and the device world, each only
    when the suite's set-up got as far as starting it; then removes `folders`."""
    if getattr(suite, "driver", None):
        suite.driver.quit()
    if getattr(suite, "bridge", None):
        stop_process(suite.bridge)
    if getattr(suite, "portal", None):
        suite.portal.terminate()
        suite.portal.wait(60)
    if getattr(suite, "world", None):
        stop_process(suite.world)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def wait_for_script(driver, script, limit):
    """Whether `script` returns a true value in the page within `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if driver.execute_script(script):
            return True
        time.sleep(0.05)
    return False
