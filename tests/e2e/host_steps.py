# A download in steps for the host-side tests: paramiko reads a file a
# piece at a time and waits for the test between the pieces (a flag file
# per step), so the test can look at the clients list in between; then it
# reads on until the server ends the connection.
# usage: host_steps.py PORT USER PASSWORD DIR PATH
import os
import socket
import sys
import time

import paramiko

port, user, password, folder, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]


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


sock = socket.create_connection(("127.0.0.1", port))
t = paramiko.Transport(sock)
t.connect(username=user, password=password)
sftp = paramiko.SFTPClient.from_transport(t)
f = sftp.open(path, "rb")
f.read(32768)
ready("step1", str(sock.getsockname()[1]))
wait_go("step1")
f.read(100000)
ready("step2")
wait_go("step2")
try:
    for _ in range(10000):
        if not f.read(32768):
            print("FAIL: the whole file came")
            break
    print("FAIL: reads went on")
except Exception as e:
    print("ended: " + type(e).__name__)
sys.exit(0)
