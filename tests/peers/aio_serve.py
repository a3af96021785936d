"""Runs an aiosmtpd controller for a test peer: starts it, prints "ready" (what the tests wait
for) and serves until the process is ended."""
import asyncio


def serve(controller):
    controller.start()
    print("ready", flush=True)
    try:
        asyncio.get_event_loop().run_forever()
    finally:
        controller.stop()
