# A download in steps for the host-side tests: paramiko reads a file a
# piece at a time and waits for the test between the pieces (a flag file
# per step), so the test can look at the clients list in between; then it
# reads on until the server ends the connection. A server silent for STALL
# seconds ends it with a failure line.
# usage: host_steps.py PORT USER PASSWORD DIR PATH
import os
import socket
import sys
import time

import paramiko

port, user, password, folder, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
STALL = 30.0  # the stall limit of the test-side clients (qzt::STALL_MS)


def ready(name, text=""):
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(folder, name + ".ready"))


def wait_go(name):
    flag = os.path.join(folder, name + ".go")
    for _ in range(24000):  # two minutes at most
        if os.path.exists(flag):
            return
        time.sleep(0.005)
    print("FAIL: no go for " + name)
    sys.exit(1)


try:
    sock = socket.create_connection(("127.0.0.1", port), timeout=STALL)
    t = paramiko.Transport(sock)
    t.banner_timeout = t.handshake_timeout = t.auth_timeout = STALL
    t.connect(username=user, password=password)
    ch = t.open_session(timeout=STALL)
    ch.settimeout(STALL)  # every SFTP reply: a socket.timeout after STALL of silence
    ch.invoke_subsystem("sftp")
    sftp = paramiko.SFTPClient(ch)
    f = sftp.open(path, "rb")
    f.read(32768)
except socket.timeout:
    print("FAIL: server sent nothing for %g s; gave up" % STALL)
    sys.exit(1)
ready("step1", str(sock.getsockname()[1]))
wait_go("step1")
try:
    f.read(100000)
except socket.timeout:
    print("FAIL: server sent nothing for %g s; gave up" % STALL)
    sys.exit(1)
ready("step2")
wait_go("step2")
try:
    for _ in range(10000):
        if not f.read(32768):
            print("FAIL: the whole file came")
            break
    print("FAIL: reads went on")
except socket.timeout:
    print("FAIL: server sent nothing for %g s and did not end the connection" % STALL)
except Exception as e:
    print("ended: " + type(e).__name__)
sys.exit(0)
