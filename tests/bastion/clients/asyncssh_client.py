#!/usr/bin/python3
# asyncssh against the bastion, as its users write scripts with it: a key
# and the second-factor code, then
#   probes  conn.run() of commands the bastion refuses (what rclone and
#           asyncssh scripts do first) on several channels at once, over
#           many connections, each also holding an SFTP session
#   use     a terminal session (type, read, resize, exit status), SFTP
#           (list, put, get checked by hash, rename, remove), and last a
#           transfer cut by dropping the connection
# Prints "ok <what>" for each step done; any other outcome ends with a
# message and status 1.
import asyncio
import hashlib
import os
import warnings

warnings.filterwarnings("ignore")  # the cryptography package's deprecation notes
import asyncssh  # noqa: E402

from common import arguments, code_of, fail  # noqa: E402


class Client(asyncssh.SSHClient):
    def __init__(self, code):
        self.code = code

    def kbdint_auth_requested(self):
        return ""

    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        return [self.code for _ in prompts]


def connect(a, code):
    return asyncssh.connect(a.host, a.port, username=a.login, client_keys=[a.key], known_hosts=None,
                            agent_path=None, client_factory=lambda: Client(code),
                            preferred_auth="publickey,keyboard-interactive", connect_timeout=30)


async def probes(a):
    refused = 0
    for i in range(a.connections):
        async with connect(a, code_of(a, i)) as conn:
            sftp = await conn.start_sftp_client()

            async def loop():
                nonlocal refused
                for _ in range(a.runs):
                    try:
                        await conn.run("md5sum /dev/null", check=False)
                        fail("an exec was run")
                    except asyncssh.ChannelOpenError as e:
                        # A refused channel would say so with its own reason.
                        if e.reason != "Session request failed":
                            fail("connection %d: %r" % (i, e.reason))
                        refused += 1

            await asyncio.gather(*[loop() for _ in range(a.channels)])
            await sftp.listdir(".")
            sftp.exit()
    print("ok probes %d refused" % refused, flush=True)


async def expect(stream, pattern, got, timeout=30):
    async def until():
        while pattern not in got[0]:
            data = await stream.read(4096)
            if not data:
                fail("output ended before %r: %r" % (pattern, got[0][-400:]))
            got[0] += data
    try:
        await asyncio.wait_for(until(), timeout)
    except asyncio.TimeoutError:
        fail("no %r in %r" % (pattern, got[0][-400:]))


async def use(a):
    conn = await connect(a, a.code)
    # A terminal session.
    proc = await conn.create_process(term_type="xterm", term_size=(80, 24))
    got = [""]
    await expect(proc.stdout, "Session recorded.", got)
    proc.stdin.write("echo S$(stty size)E\n")
    await expect(proc.stdout, "S24 80E", got)
    proc.change_terminal_size(100, 30)
    # The size travels beside the keystrokes: asked again until it shows.
    for _ in range(50):
        proc.stdin.write("echo S$(stty size)E\n")
        try:
            await asyncio.wait_for(expect(proc.stdout, "S30 100E", got), 0.5)
            break
        except asyncio.TimeoutError:
            pass
    if "S30 100E" not in got[0]:
        fail("the new size never showed: %r" % got[0][-400:])
    proc.stdin.write("exit 7\n")
    await proc.wait_closed()
    if proc.exit_status != 7:
        fail("exit status %r" % proc.exit_status)
    print("ok shell", flush=True)

    # Files.
    data = os.urandom(3 << 20)
    up = os.path.join(a.dir, "as-up.bin")
    with open(up, "wb") as f:
        f.write(data)
    async with conn.start_sftp_client() as sftp:
        await sftp.listdir(".")
        await sftp.put(up, "as-up.bin")
        down = os.path.join(a.dir, "as-down.bin")
        await sftp.get("as-up.bin", down)
        with open(down, "rb") as f:
            if hashlib.sha256(f.read()).digest() != hashlib.sha256(data).digest():
                fail("the file came back changed")
        await sftp.rename("as-up.bin", "as-moved.bin")
        await sftp.remove("as-moved.bin")
        names = await sftp.listdir(".")
        if "as-up.bin" in names or "as-moved.bin" in names:
            fail("rename or remove left %r" % names)
    print("ok sftp", flush=True)

    # A transfer cut off: the connection is dropped mid-way.
    big = os.path.join(a.dir, "as-big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(32 << 20))
    sftp = await conn.start_sftp_client()

    def progress(src, dst, done, total):
        if done > (2 << 20):
            conn.abort()

    try:
        await sftp.put(big, "as-big.bin", progress_handler=progress)
        fail("the cut transfer completed")
    except (asyncssh.Error, OSError, asyncio.CancelledError):
        pass
    print("ok cut", flush=True)


def main():
    a = arguments(["probes", "use"])
    asyncio.run(probes(a) if a.what == "probes" else use(a))


if __name__ == "__main__":
    main()
