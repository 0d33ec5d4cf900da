"""The Google Chat messengers, posting to a real webhook sink on 127.0.0.1."""

import asyncio
import gc
import json
import logging
import time
import tracemalloc
import weakref

import aiohttp
import pytest
import requests

from support.http_sink import refused_url
from support.logs import capture, exception_chain, unique_name, wait_until
from veltrano_python_configuration import service_toolkit
from veltrano_python_configuration.journal_setup import AsyncLogger
from veltrano_python_configuration.service_toolkit import (
    GoogleChatAsyncMessenger,
    GoogleChatSyncMessenger,
    SingletonMeta,
    setup_google_chat_messenger,
)

KINDS = {"sync": GoogleChatSyncMessenger, "async": GoogleChatAsyncMessenger}
TEXT = "disk <b>\"full\"</b> on 'node-1' \u00e9\u2713"
GREEN, RED, BLACK = "#008000", "#FF0000", "#000000"


@pytest.fixture(autouse=True)
def fresh_messengers():
    for cls in KINDS.values():
        SingletonMeta._instances.pop(cls, None)
    yield
    for cls in KINDS.values():
        SingletonMeta._instances.pop(cls, None)


@pytest.fixture
def logger():
    class Capture(logging.Handler):
        def emit(self, record):
            log.records.append(record)

    log = logging.getLogger("toolkit-tests")
    log.propagate, log.records, handler = False, [], Capture()
    log.addHandler(handler)
    yield log
    log.removeHandler(handler)


def card_body(color, text=TEXT):
    return json.dumps(
        {
            "cards": [
                {
                    "header": {"title": "*svc*", "subtitle": "_PRODUCTION_"},
                    "sections": [{"widgets": [{"textParagraph": {"text": f"<font color='{color}'>{text}</font>"}}]}],
                }
            ]
        }
    ).encode()


def make(kind, sink, error_path="/err", environ="PRODUCTION", **kwargs):
    return KINDS[kind]("svc", sink.url("/ok"), sink.url(error_path) if error_path else "", environ, **kwargs)


async def settle(messenger):
    """Let the scheduled puts run, then wait until the consumer has handled every item."""
    for _ in range(5):
        await asyncio.sleep(0)
    await asyncio.wait_for(messenger.log_queue.join(), 10)


async def posted(sink, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while sum(1 for r in sink.received if r.ended) < count:
        assert time.monotonic() < deadline, f"expected {count} posts, got {len(sink.received)}"
        await asyncio.sleep(0.01)


def send(messenger, *calls):
    """Send each argument tuple of `calls` as the messenger is meant to be used."""
    if isinstance(messenger, GoogleChatSyncMessenger):
        assert all(messenger.send_message(*args) is None for args in calls)
        return

    async def main():
        assert all(messenger.send_message(*args) is None for args in calls)
        await settle(messenger)

    asyncio.run(main())


def assert_logged(logger, count, error_type):
    assert len(logger.records) == count
    for record in logger.records:
        assert (record.getMessage(), record.levelno) == ("Error in webhookApi", logging.ERROR)
        assert isinstance(record.exc_info[1], error_type) and record.exc_info[2] is not None


# --- the card and where it goes -------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, message_type, color, path",
    [
        (k, t, c, p)
        for k in KINDS
        for t, c, p in [(1, GREEN, "/ok"), (0, RED, "/err"), (2, BLACK, "/ok"), (-1, BLACK, "/ok")]
    ]
    + [("async", None, BLACK, "/ok")],
)
def test_card_is_posted_with_its_colour_to_the_chosen_webhook(sink, kind, message_type, color, path):
    send(make(kind, sink), (TEXT,) if message_type is None else (TEXT, message_type))
    (request,) = sink.wait_for(1)
    assert (request.method, request.path) == ("POST", path)
    assert request.headers["Content-Type"] == "application/json; charset=UTF-8"
    assert request.body == card_body(color) and b"\\u00e9\\u2713" in request.body


@pytest.mark.parametrize(
    "kind, error_path, message_type, override, path",
    [
        ("sync", None, 0, None, "/ok"),
        ("async", None, 0, None, "/ok"),  # no error webhook
        ("sync", "/err", 0, "/other", "/other"),
        ("sync", "/err", 1, "/other", "/other"),
        ("sync", "/err", 0, "", "/err"),
    ],
)
def test_webhook_choice(sink, kind, error_path, message_type, override, path):
    args = ("x", message_type) + ((sink.url(override) if override else override,) if kind == "sync" else ())
    send(make(kind, sink, error_path), args)
    assert sink.wait_for(1)[0].path == path


@pytest.mark.parametrize(
    "kind, environ, log_enabled, posts",
    [
        ("sync", "production", None, True),
        ("sync", "PRODUCTION", None, True),
        ("sync", "Production", None, False),
        ("async", "PRODUCTION", None, True),
        ("async", "production", None, False),
        ("sync", "staging", ["staging"], True),
        ("async", "production", ["staging"], False),
    ],
)
def test_environment_gating(sink, logger, kind, environ, log_enabled, posts):
    send(make(kind, sink, environ=environ, log_enabled=log_enabled, logger=logger), ("x", 1))
    if posts:
        sink.wait_for(1)
    time.sleep(0.05)
    assert len(sink.received) == int(posts) and logger.records == []


# --- failures are logged, never raised ------------------------------------------------------


@pytest.mark.parametrize("kind, error_type", [("sync", requests.HTTPError), ("async", aiohttp.ClientResponseError)])
def test_http_error_status_is_logged_and_the_next_message_still_posted(sink, logger, kind, error_type):
    sink.status = 500
    send(make(kind, sink, logger=logger), ("one", 1), ("two", 1))
    assert [r.body for r in sink.wait_for(2)] == [card_body(GREEN, "one"), card_body(GREEN, "two")]
    assert_logged(logger, 2, error_type)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("failure", ["refused", "dropped"])
def test_unreachable_webhook_is_logged_with_its_traceback(sink, logger, kind, failure):
    messenger = make(kind, sink, logger=logger)
    if failure == "refused":
        setattr(messenger, "default_g_chat_webhook" if kind == "sync" else "g_chat_webhook", refused_url())
    else:
        sink.mode = "close"
    send(messenger, ("x", 1))
    assert_logged(logger, 1, requests.ConnectionError if kind == "sync" else aiohttp.ClientError)


@pytest.mark.parametrize("kind, error_type", [("sync", requests.HTTPError), ("async", aiohttp.ClientResponseError)])
def test_failures_logged_through_an_async_logger_carry_their_traceback(sink, kind, error_type):
    sink.status = 500

    async def main():
        log = AsyncLogger(unique_name(), logging.DEBUG)
        handler = capture(log)
        messenger = make(kind, sink, logger=log)
        messenger.send_message("x", 1)  # the failure is logged while it is the handled exception ...
        await wait_until(lambda: handler.records)
        return handler.records

    (record,) = asyncio.run(main())  # ... and the record, written later by the consumer, carries it
    assert record.getMessage() == "Error in webhookApi" and isinstance(record.exc_info[1], error_type)


@pytest.mark.parametrize("kind", KINDS)
def test_without_logger_failures_are_silent(capfd, kind):
    send(KINDS[kind]("svc", refused_url(), "", "PRODUCTION"), ("x", 0))
    assert capfd.readouterr() == ("", "")


def test_sync_post_has_a_timeout_so_a_silent_webhook_ends_in_a_logged_timeout(sink, logger, monkeypatch):
    calls = []

    def post(*args, **kwargs):  # the real post, recorded, with a short timeout so the test is quick
        calls.append((args, kwargs))
        return requests.post(*args, **{**kwargs, "timeout": 0.3})

    monkeypatch.setattr(service_toolkit, "requests", type("Requests", (), {"post": staticmethod(post)}))
    sink.mode = "hang"
    assert make("sync", sink, logger=logger).send_message(TEXT, 0) is None
    ((args, kwargs),) = calls
    assert args == () and list(kwargs) == ["url", "headers", "data", "timeout"]
    assert kwargs == {
        "url": sink.url("/err"),
        "headers": {"Content-Type": "application/json; charset=UTF-8"},
        "data": card_body(RED).decode(),
        "timeout": 10,
    }
    assert_logged(logger, 1, requests.Timeout)


# --- the webhook's secrets never reach the log ------------------------------------------------

SECRETS = ("PASSWORDX", "APIKEY123", "SECRETTOKEN456")


def logged_text(logger):
    return "\n".join(logging.Formatter().format(r) for r in logger.records)


@pytest.mark.parametrize(
    "kind, failure, shown",
    [
        ("sync", 500, ["requests.exceptions.HTTPError: 500 Server Error", "url: http://user:***@127.0.0.1:"]),
        ("sync", 429, ["requests.exceptions.HTTPError: 429 Client Error"]),
        ("sync", "refused", ["requests.exceptions.ConnectionError", "MaxRetryError", "NewConnectionError"]),
        ("async", 500, ["ClientResponseError: 500, message='Internal Server Error'"]),
        ("async", 429, ["ClientResponseError: 429, message='Too Many Requests'"]),
        ("async", "refused", ["ClientConnectorError", "ConnectionRefusedError"]),
    ],
)
def test_webhook_secrets_are_hidden_in_the_logged_failure(sink, logger, kind, failure, shown):
    path = "/v1/spaces/AAA/messages"
    if failure != "refused":
        sink.status = failure
    base = refused_url(path) if failure == "refused" else sink.url(path)
    url = base.replace("http://", "http://user:PASSWORDX@") + "?key=APIKEY123&token=SECRETTOKEN456"
    messenger = KINDS[kind]("svc", url, "", "PRODUCTION", logger=logger)
    if kind == "sync":
        messenger.send_message("x", 1)
    else:

        async def main():
            messenger.send_message("x", 1)
            await wait_until(lambda: logger.records, 10)

        asyncio.run(main())
    text = logged_text(logger)
    assert text.startswith("Error in webhookApi\nTraceback") and all(s in text for s in shown)
    assert not any(secret in text for secret in SECRETS)
    assert (kind, failure) == ("async", "refused") or "?key=***&token=***" in text  # the library quotes the URL


class Quoting(Exception):
    """An error whose text comes from an attribute, and that cannot be rebuilt from its arguments."""

    def __init__(self, url):
        super().__init__()
        self.url = url

    def __str__(self):
        return f"posting to {self.url}"


def test_logged_chain_is_a_hidden_copy_and_the_raised_chain_is_untouched(logger, monkeypatch):
    url = "http://user:PASS%2FWORD@h/hook?key=KEY%20123&token=TOK%C3%A9456"
    top, quoting, inner = requests.HTTPError(f"429 for url: {url}"), Quoting(url), ValueError("KEY 123, TOK%c3%a9456")
    inner.add_note("password PASS/WORD")
    top.__cause__, quoting.__context__, inner.__context__ = quoting, inner, top  # a loop

    def post(**kwargs):
        raise top

    monkeypatch.setattr(service_toolkit, "requests", type("Requests", (), {"post": staticmethod(post)}))
    GoogleChatSyncMessenger("svc", url, "", "PRODUCTION", logger=logger).send_message("x")
    shown, text = logger.records[0].exc_info[1], logged_text(logger)
    for form in ["PASS%2FWORD", "PASS/WORD", "KEY%20123", "KEY 123", "TOK%C3%A9456", "TOK\u00e9456", "TOK%c3%a9456"]:
        assert form not in text and all(form not in str(e) for e in exception_chain(shown))
    assert type(shown) is requests.HTTPError and str(shown) == "429 for url: http://user:***@h/hook?key=***&token=***"
    assert shown.__traceback__ is top.__traceback__ and shown.__suppress_context__
    stand_in = shown.__cause__  # its text cannot be changed in a copy
    assert type(stand_in) is Exception and str(stand_in).startswith(f"{__name__}.Quoting: posting to http://user:***@")
    assert stand_in.__context__.__notes__ == ["password ***"] and stand_in.__context__.__context__ is shown
    assert str(top) == f"429 for url: {url}" and top.__cause__ is quoting and quoting.__context__ is inner
    assert (
        inner.__notes__ == ["password PASS/WORD"] and inner.__context__ is top and str(inner) == "KEY 123, TOK%c3%a9456"
    )


# --- arguments and construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: GoogleChatSyncMessenger("a", "b", "c", "d").send_message("x", None),
            "Argument 'message_type' has incorrect type (expected int, got NoneType)",
        ),
        (
            lambda: GoogleChatAsyncMessenger("a", "b", "c", "d").send_message("x", webhook_url="u"),
            "send_message() got an unexpected keyword argument 'webhook_url'",
        ),
        (
            lambda: GoogleChatAsyncMessenger("a", "b", "c", "d")._enqueue_message("x", True),
            "Argument 'message_type' has incorrect type (expected int, got bool)",
        ),
    ],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_setup_returns_the_singleton_of_the_chosen_kind():
    first = setup_google_chat_messenger("svc", "u1", "e1", "PRODUCTION", async_mode=True)
    assert setup_google_chat_messenger("other", "u2", "e2", "dev", "yes", ["dev"]) is first
    assert list(vars(first))[:9] == [
        "g_chat_error_webhook",
        "service_name",
        "g_chat_webhook",
        "environ",
        "log_enabled",
        "logger",
        "color_dict",
        "log_queue",
        "queue_task",
    ]
    assert (first.g_chat_webhook, first.log_queue.maxsize, first.queue_task) == ("u1", 100, None)
    sync = setup_google_chat_messenger("svc", "u3", "", "production")
    assert type(sync) is GoogleChatSyncMessenger and GoogleChatSyncMessenger("x", "y", "z", "w") is sync
    assert vars(sync) == {
        "service_name": "svc",
        "default_g_chat_webhook": "u3",
        "default_g_chat_error_webhook": "u3",
        "environ": "production",
        "log_enabled": ["PRODUCTION", "production"],
        "logger": None,
        "color_dict": {1: GREEN, 0: RED},
    }


# --- the asynchronous messenger's queue and consumer ------------------------------------------


def test_async_posts_in_order_one_at_a_time_when_the_sender_overfills_the_queue(sink):
    sink.delay = 0.02
    messenger = make("async", sink, max_queue_size=2)

    async def main():
        for i in range(8):
            messenger.send_message(f"m{i}", i % 2)
            await asyncio.sleep(0)  # the sender yields between sends
        await posted(sink, 8)
        await messenger.log_queue.join()  # the last post has ended, not only reached the sink

    asyncio.run(main())
    received = sink.wait_for(8)
    assert [r.body for r in received] == [card_body([RED, GREEN][i % 2], f"m{i}") for i in range(8)]
    assert sink.max_in_flight == 1 and all(b.started >= a.ended for a, b in zip(received, received[1:]))


@pytest.mark.parametrize("cancelled, expected", [(None, "xabc"), ("a", "xbc"), ("b", "xac")])
def test_messages_waiting_for_room_enter_first_come_first_served(cancelled, expected):
    messenger = GoogleChatAsyncMessenger("svc", "u", "", "PRODUCTION", max_queue_size=1)

    async def main():
        queue = messenger.log_queue
        await messenger._enqueue_message("x", 1)  # the queue is now full
        tasks = {}
        for name in "ab":
            tasks[name] = asyncio.create_task(messenger._enqueue_message(name, 1))
            await asyncio.sleep(0)  # waits for room
        tasks["c"] = asyncio.create_task(messenger._enqueue_message("c", 1))  # scheduled, not yet run
        if cancelled:
            tasks[cancelled].cancel()
        out = [queue.get_nowait()[0]]  # the freed slot belongs to the longest waiter, not to c
        while len(out) < len(expected):
            await asyncio.sleep(0)
            if not queue.empty():
                out.append(queue.get_nowait()[0])
        await asyncio.gather(*tasks.values(), return_exceptions=True)
        return "".join(out), messenger._channel.waiters

    assert asyncio.run(asyncio.wait_for(main(), 5)) == (expected, [])


def test_waiters_left_on_an_idle_loop_do_not_hold_up_another_loop():
    messenger = GoogleChatAsyncMessenger("svc", "u", "", "PRODUCTION", max_queue_size=1)
    idle = asyncio.new_event_loop()

    async def stall():
        await messenger._enqueue_message("x", 1)
        stale = asyncio.create_task(messenger._enqueue_message("stale", 1))  # waits for room ...
        await asyncio.sleep(0)
        return stale

    stale = idle.run_until_complete(stall())  # ... on a loop that is not run again
    messenger.log_queue.get_nowait()

    async def elsewhere():
        await asyncio.wait_for(messenger._enqueue_message("new", 1), 2)

    asyncio.run(elsewhere())  # not held up; the loop's end then handles what it put
    assert messenger.log_queue.qsize() == 0 and messenger._channel.line == []
    stale.cancel()
    idle.run_until_complete(asyncio.gather(stale, return_exceptions=True))
    idle.close()
    assert messenger._channel.waiters == []


def test_consumer_is_reused_while_alive_and_restarted_after_cancellation(sink):
    messenger = make("async", sink)

    async def main():
        messenger.send_message("one", 1)
        task = messenger.queue_task
        messenger.send_message("two", 1)
        assert messenger.queue_task is task and task.get_loop() is asyncio.get_running_loop()
        await posted(sink, 2)
        await messenger.log_queue.join()  # the last post has ended, not only reached the sink
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await messenger._enqueue_message("three", 1)  # queued while no consumer runs
        messenger.send_message("four", 1)
        assert messenger.queue_task is not task
        await posted(sink, 4)
        await messenger.log_queue.join()  # the last post has ended, not only reached the sink

    asyncio.run(main())
    assert [r.body for r in sink.wait_for(4)] == [card_body(GREEN, t) for t in ("one", "two", "three", "four")]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the abandoned post, closed unfinished
def test_send_without_running_loop_posts_before_returning_after_the_leftovers_of_an_ended_loop(sink, recwarn):
    current = asyncio.new_event_loop()
    asyncio.set_event_loop(current)
    messenger = make("async", sink, max_queue_size=1)
    ended = asyncio.new_event_loop()
    try:

        async def leave_two():  # one queued, one waiting for room; the loop then ends without its tasks cancelled
            messenger.send_message("left-1", 1)
            messenger.send_message("left-2", 1)

        ended.run_until_complete(leave_two())
        ended.close()
        for text in ("first", "second"):
            assert messenger.send_message(text) is None
            assert len(sink.received) == {"first": 3, "second": 4}[text]  # posted before the call returned
        assert asyncio.get_event_loop() is current and not current.is_running()
    finally:
        asyncio.set_event_loop(None)
        current.close()
    assert [r.body for r in sink.received] == [
        card_body(c, t) for c, t in [(GREEN, "left-1"), (GREEN, "left-2"), (BLACK, "first"), (BLACK, "second")]
    ]
    assert messenger.log_queue.qsize() == 0 and messenger._channel.line == [] and len(recwarn) == 0


# asyncio's own Queue.put complains (unraisably) when it is closed on a closed loop.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_abandoned_loop_with_waiting_messages_lets_the_messenger_be_collected():
    loop = asyncio.new_event_loop()
    messenger = GoogleChatAsyncMessenger("svc", "u", "", "PRODUCTION", max_queue_size=1)

    async def fill(messenger):
        await messenger._enqueue_message("x", 1)
        for name in "yz":  # both wait for room, in line
            asyncio.create_task(messenger._enqueue_message(name, 1))
        await asyncio.sleep(0)

    loop.run_until_complete(fill(messenger))
    loop.close()  # the waiting tasks are never resumed
    ref = weakref.ref(messenger)
    SingletonMeta._instances.pop(GoogleChatAsyncMessenger)
    del messenger, loop
    gc.collect()
    assert ref() is None


def test_repeated_sends_do_not_leak(monkeypatch, logger):
    logger.setLevel(logging.CRITICAL)  # the failure path runs; records are filtered out
    rejected = type("Response", (), {"raise_for_status": lambda self: (_ for _ in ()).throw(requests.HTTPError())})
    monkeypatch.setattr(
        service_toolkit, "requests", type("Requests", (), {"post": staticmethod(lambda **k: rejected())})
    )
    sync = GoogleChatSyncMessenger("svc", "u", "e", "PRODUCTION", logger=logger)

    async def churn(n):
        SingletonMeta._instances.pop(GoogleChatAsyncMessenger, None)
        gated = GoogleChatAsyncMessenger("svc", "u", "e", "dev", max_queue_size=2)
        for i in range(n):
            sync.send_message("x", i % 3)
            gated.send_message("y", i % 2)
            if i % 4 == 3:
                await settle(gated)
        gated.queue_task.cancel()

    asyncio.run(churn(400))
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    asyncio.run(churn(2000))
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024
