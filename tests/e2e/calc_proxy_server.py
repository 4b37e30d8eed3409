"""A stand-in automation server for the Calc tests: passes every line
between the client and a real `kvorn --automation` and, once the client
calls Run, either dies after the first progress notification ("die": a
server that ends mid-fit) or holds Run back ("hang": a long fit, to cancel).

    calc_proxy_server.py MODE KVORN --automation [--report PATH]
"""

import json
import os
import subprocess
import sys
import time


def main():
    mode, kvorn = sys.argv[1], sys.argv[2]
    child = subprocess.Popen([kvorn] + sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             bufsize=1)
    run_ids = set()
    for line in sys.stdin:
        request = json.loads(line)
        params = request.get("params") or {}
        asks_run_id = request.get("method") == "names" and "run" in [n.lower() for n in params.get("names", [])]
        is_run = request.get("method") == "call" and (
            str(params.get("name", "")).lower() == "run" or params.get("dispid") in run_ids)
        if is_run and mode == "hang":
            time.sleep(120)  # the test cancels long before
        child.stdin.write(line)
        child.stdin.flush()
        while True:
            answer = child.stdout.readline()
            if not answer:
                return 1
            sys.stdout.write(answer)
            sys.stdout.flush()
            if is_run and mode == "die" and '"progress"' in answer:
                child.kill()
                os._exit(9)
            message = json.loads(answer)
            if "id" in message:
                if asks_run_id and isinstance(message.get("result"), list):
                    run_ids.update(message["result"])
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
