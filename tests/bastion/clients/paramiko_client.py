#!/usr/bin/python3
# paramiko against the bastion, as its users script it: the transport
# authenticates with the key and then answers the code prompt, then
#   probes   exec_command() on several channels at once over many
#            connections: each refused, paramiko closes the channel
#   globals  the global requests a client sends (OpenSSH's keep-alive,
#            port forwarding) are refused and the connection goes on
#   use      a terminal session (type, read, resize, exit status), SFTP
#            (list, put, get checked by hash, rename, remove), and last a
#            transfer cut by closing the connection
# Prints "ok <what>" for each step done; any other outcome ends with a
# message and status 1.
import hashlib
import os
import socket
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore")  # the cryptography package's deprecation notes
import paramiko  # noqa: E402

from common import arguments, code_of, fail  # noqa: E402


def connect(a, code=None):
    sock = socket.create_connection((a.host, a.port), timeout=30)
    t = paramiko.Transport(sock)
    t.start_client(timeout=30)
    key = paramiko.Ed25519Key.from_private_key_file(a.key)
    left = t.auth_publickey(a.login, key)
    if left != ["keyboard-interactive"]:
        fail("after the key: %r" % left)
    code = code or a.code
    t.auth_interactive(a.login, lambda title, instructions, prompts: [code for _ in prompts])
    if not t.is_authenticated():
        fail("not authenticated")
    return t


def probes(a):
    refused = [0]
    lock = threading.Lock()
    for i in range(a.connections):
        t = connect(a, code_of(a, i))
        sftp = paramiko.SFTPClient.from_transport(t)

        def loop():
            for _ in range(a.runs):
                ch = t.open_session(timeout=30)
                try:
                    ch.exec_command("sha1sum /dev/null")
                    fail("an exec was run")
                except paramiko.SSHException:
                    with lock:
                        refused[0] += 1
                ch.close()

        threads = [threading.Thread(target=loop) for _ in range(a.channels)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        sftp.listdir(".")
        t.close()
    print("ok probes %d refused" % refused[0], flush=True)


def globals_(a):
    t = connect(a)
    if t.global_request("keepalive@openssh.com", wait=True) is not None:
        fail("keepalive@openssh.com was answered with a success")
    try:
        t.request_port_forward("127.0.0.1", 0)
        fail("a port forwarding was granted")
    except paramiko.SSHException:
        pass
    # The connection goes on: a channel opens, its exec is refused.
    ch = t.open_session(timeout=30)
    try:
        ch.exec_command("true")
        fail("an exec was run")
    except paramiko.SSHException:
        pass
    t.close()
    print("ok globals", flush=True)


def expect(ch, pattern, got, timeout=30):
    end = time.time() + timeout
    while pattern not in got[0]:
        if time.time() > end:
            return False
        if ch.recv_ready():
            data = ch.recv(4096)
            if not data:
                fail("output ended before %r: %r" % (pattern, got[0][-400:]))
            got[0] += data.decode("utf-8", "replace")
        elif ch.exit_status_ready():
            fail("the shell ended before %r: %r" % (pattern, got[0][-400:]))
        else:
            time.sleep(0.02)
    return True


def use(a):
    t = connect(a)
    ch = t.open_session(timeout=30)
    ch.get_pty("xterm", 80, 24)
    ch.invoke_shell()
    got = [""]
    if not expect(ch, "Session recorded.", got) or not (ch.send(b"echo S$(stty size)E\n") and
                                                        expect(ch, "S24 80E", got)):
        fail("no shell: %r" % got[0][-400:])
    ch.resize_pty(100, 30)
    # The size travels beside the keystrokes: asked again until it shows.
    for _ in range(50):
        ch.send(b"echo S$(stty size)E\n")
        if expect(ch, "S30 100E", got, 0.5):
            break
    else:
        fail("the new size never showed: %r" % got[0][-400:])
    ch.send(b"exit 7\n")
    if ch.recv_exit_status() != 7:
        fail("exit status %r" % ch.recv_exit_status())
    print("ok shell", flush=True)

    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.listdir(".")
    data = os.urandom(3 << 20)
    up = os.path.join(a.dir, "pm-up.bin")
    with open(up, "wb") as f:
        f.write(data)
    sftp.put(up, "pm-up.bin")
    down = os.path.join(a.dir, "pm-down.bin")
    sftp.get("pm-up.bin", down)
    with open(down, "rb") as f:
        if hashlib.sha256(f.read()).digest() != hashlib.sha256(data).digest():
            fail("the file came back changed")
    sftp.rename("pm-up.bin", "pm-moved.bin")
    sftp.remove("pm-moved.bin")
    names = sftp.listdir(".")
    if "pm-up.bin" in names or "pm-moved.bin" in names:
        fail("rename or remove left %r" % names)
    print("ok sftp", flush=True)

    big = os.path.join(a.dir, "pm-big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(32 << 20))

    def progress(done, total):
        if done > (2 << 20):
            t.sock.shutdown(socket.SHUT_RDWR)

    try:
        sftp.put(big, "pm-big.bin", callback=progress)
        fail("the cut transfer completed")
    except (paramiko.SSHException, OSError, EOFError):
        pass
    print("ok cut", flush=True)


def main():
    a = arguments(["probes", "globals", "use"])
    {"probes": probes, "globals": globals_, "use": use}[a.what](a)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
