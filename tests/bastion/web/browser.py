#!/usr/bin/python3
# Headless Chromium driven over its DevTools protocol: opens a page, waits
# until its text holds a needle (one of several, separated by "|"), keeps a
# screenshot and prints the text.
import asyncio
import base64
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets


async def main(chromium, profile, url, needle, shot):
    proc = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
                             "--remote-debugging-port=0", "--window-size=900,500", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        end = time.time() + 30
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > end or proc.poll() is not None:
                print("no devtools")
                return
            await asyncio.sleep(0.05)
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
        page = [p for p in pages if p["type"] == "page"][0]
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as cdp:
            ids = iter(range(1, 10**6))

            async def call(method, **params):
                i = next(ids)
                await cdp.send(json.dumps({"id": i, "method": method, "params": params}))
                while True:
                    m = json.loads(await cdp.recv())
                    if m.get("id") == i:
                        return m.get("result", {})

            await call("Page.enable")
            await call("Page.navigate", url=url)
            text = ""
            end = time.time() + 60
            while not any(n in text for n in needle.split("|")) and time.time() < end:
                r = await call("Runtime.evaluate", expression="document.body ? document.body.innerText : ''",
                               returnByValue=True)
                text = r.get("result", {}).get("value", "")
                await asyncio.sleep(0.1)
            shot_data = await call("Page.captureScreenshot", format="png")
            with open(shot, "wb") as f:
                f.write(base64.b64decode(shot_data["data"]))
            print(text)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


asyncio.run(main(*sys.argv[1:6]))
