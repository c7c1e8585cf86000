"""Scratch folders of a benchmark run and the programs it started, given up when
the script ends, whether it finished, failed or was interrupted: a run leaves
workspaces of up to a gigabyte each, and a disk that fills up fails every run
after. A process forked from the script leaves the script's folders alone."""
import atexit, os, shutil, subprocess, tempfile

_OWNER = os.getpid()
_folders = []
_programs = []


def scratch_folder(prefix):
    """A new, empty folder in the system's temporary folder (TMPDIR), removed when the script ends."""
    folder = tempfile.mkdtemp(prefix=prefix)
    _folders.append(folder)
    return folder


def watch_program(proc):
    """Keeps `proc` among the programs ended when the script ends (those still running then); returns it."""
    _programs.append(proc)
    return proc


def _end_program(proc):
    if proc.poll() is not None:
        return
    proc.kill()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass


@atexit.register
def _end_scratch():
    if os.getpid() != _OWNER:
        return
    for proc in _programs:
        _end_program(proc)
    for folder in _folders:
        shutil.rmtree(folder, ignore_errors=True)
