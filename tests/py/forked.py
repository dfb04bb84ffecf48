"""What the fork tests' scripts share: they run in fresh interpreters (tests
directory on PYTHONPATH) and call this after their set-up."""
import os
import sys
import time


def report_from_child(body, timeout=60.0):
    """Runs body() in an os.fork child; body returns (lines, exit code). Prints
    the child's lines, then "status <wait status>". A child still running after
    `timeout` seconds is killed and the script exits after printing "timeout"."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            lines, code = body()
        except BaseException as e:
            lines, code = ["error %r" % (e,)], 1
        os.write(w, ("\n".join(lines) + "\n").encode())
        os._exit(code)
    os.close(w)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("timeout")
            sys.exit(1)
        time.sleep(0.05)
    sys.stdout.write(os.read(r, 1 << 16).decode())
    print("status", status)


def print_forked_child(pid, r, w, outcome, timeout=20.0):
    """Both sides of a fork the script's own code took inside a call, once the
    call has come to `outcome` (a text) in each process: the child (`pid` 0)
    writes "child <outcome>" to the pipe's write end `w` and exits; the parent
    closes `w`, waits for child `pid` (killing it after `timeout` seconds and
    printing "child never returned"), then prints what it wrote to `r`."""
    if pid == 0:
        os.write(w, ("child %s\n" % (outcome,)).encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("child never returned")
            break
        time.sleep(0.05)
    print(os.read(r, 4096).decode().strip())
