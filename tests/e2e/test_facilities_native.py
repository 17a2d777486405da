"""The image, resources, WebSocket, vault and updater facilities, called through the real bridge."""
import json

import pytest

from conftest import App, Home, wait_for
from fixtures import Site, WsEcho, certificate, png


@pytest.fixture(scope="module")
def shared_home(tmp_path_factory):
    return Home(tmp_path_factory.mktemp("facilities"))


@pytest.fixture(scope="module")
def manifests(shared_home):
    """A loopback HTTPS server answering one manifest; its certificate also names the
    WebSocket host that the tests route to loopback."""
    cert, key = certificate(shared_home.root, "IP:127.0.0.1", "DNS:echo.quelt.com")
    m = Site(cert, key)
    m.cert, m.key = cert, key
    manifest = {"version": "1.2.2", "url": "https://127.0.0.1/old.bin", "signature": ""}
    m.routes["/updater.json"] = (200, {"Content-Type": "application/json"}, json.dumps(manifest).encode())
    yield m
    m.close()


@pytest.fixture(scope="module")
def echo(manifests):
    server = WsEcho(manifests.cert, manifests.key)
    yield server
    server.close()


@pytest.fixture(scope="module")
def app(shared_home, manifests, echo):
    endpoint = f"https://127.0.0.1:{manifests.port}/updater.json?target={{{{target}}}}&arch={{{{arch}}}}" \
               "&current_version={{current_version}}"
    # The WebSocket client may reach only hosts of the http scope: route one to the echo server.
    a = App(shared_home, env=shared_home.env(TAVORI_UPDATER_ENDPOINT=endpoint, TAVORI_CA_FILE=manifests.cert,
                                             TAVORI_TEST_CONNECT_TO=f"echo.quelt.com:443:127.0.0.1:{echo.port}"))
    yield a
    a.close()


def test_an_image_is_decoded_read_and_freed(app):
    pixels = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9]
    kind, rid = app.invoke("plugin:image|from_bytes", {"bytes": list(png(2, 2, pixels))})
    assert kind == "ok", rid
    assert app.invoke("plugin:image|size", {"rid": rid}) == ["ok", {"width": 2, "height": 2}]
    assert app.invoke("plugin:image|rgba", {"rid": rid}) == ["ok", pixels]
    assert app.invoke("plugin:resources|close", {"rid": rid}) == ["ok", None]
    assert app.invoke("plugin:image|size", {"rid": rid}) == ["error", "no image with this resource id"]
    assert app.invoke("plugin:resources|close", {"rid": rid}) == ["error", f"resource id {rid} is invalid"]
    kind, err = app.invoke("plugin:image|from_bytes", {"bytes": [1, 2, 3]})
    assert kind == "error" and err.startswith("cannot decode the image")


def test_websocket_messages_reach_the_page_in_order(app, echo):
    app.listen("ws-e2e")
    kind, rid = app.invoke("plugin:websocket|connect", {"url": "wss://echo.quelt.com/", "event": "ws-e2e"})
    assert kind == "ok", rid
    for i in range(5):
        assert app.invoke("plugin:websocket|send", {"rid": rid, "message": {"type": "Text", "data": f"m{i}"}}) == ["ok", None]
    assert app.invoke("plugin:websocket|send", {"rid": rid, "message": {"type": "Binary", "data": [0, 255]}}) == ["ok", None]
    assert app.invoke("plugin:websocket|send", {"rid": rid, "message": {"type": "Close", "data": {"code": 1000, "reason": "done"}}}) == ["ok", None]
    got = wait_for(lambda: [p for e, p in app.events() if e == "ws-e2e"] if len([1 for e, _ in app.events() if e == "ws-e2e"]) >= 7 else None,
                   what="the echoes")
    assert got == [{"type": "Text", "data": f"m{i}"} for i in range(5)] + [
        {"type": "Binary", "data": [0, 255]}, {"type": "Close", "data": {"code": 1000, "reason": "done"}}]
    assert app.invoke("plugin:websocket|send", {"rid": rid, "message": {"type": "Text", "data": "late"}}) == \
        ["error", "the connection is closed"]


def test_a_vault_saves_and_refuses_a_wrong_password(app, shared_home):
    kind, rid = app.invoke("plugin:vault|initialize", {"snapshotPath": "e2e.vault", "password": "right"})
    assert kind == "ok", rid
    assert app.invoke("plugin:vault|create_client", {"rid": rid, "client": "main"}) == ["ok", None]
    assert app.invoke("plugin:vault|save_store_record", {"rid": rid, "client": "main", "key": "k", "value": [1, 2]}) == ["ok", None]
    at = {"vault": "keys", "record": "sign"}
    assert app.invoke("plugin:vault|execute_procedure", {"rid": rid, "client": "main", "procedure": {
        "type": "GenerateKey", "payload": {"ty": "Ed25519", "output": at}}}) == ["ok", []]
    kind, sig = app.invoke("plugin:vault|execute_procedure", {"rid": rid, "client": "main", "procedure": {
        "type": "Ed25519Sign", "payload": {"privateKey": at, "msg": "hello"}}})
    assert kind == "ok" and len(sig) == 64
    assert app.invoke("plugin:vault|save", {"rid": rid}) == ["ok", None]
    assert (shared_home.app_data / "e2e.vault").is_file()
    assert app.invoke("plugin:vault|initialize", {"snapshotPath": "e2e.vault", "password": "wrong"}) == \
        ["error", "cannot open the vault: wrong password or damaged snapshot"]
    assert app.invoke("plugin:resources|close", {"rid": rid}) == ["ok", None]
    kind, again = app.invoke("plugin:vault|initialize", {"snapshotPath": "e2e.vault", "password": "right"})
    assert kind == "ok"
    assert app.invoke("plugin:vault|get_store_record", {"rid": again, "client": "main", "key": "k"}) == ["ok", [1, 2]]
    for refused in ("destroy", "remove_secret"):
        assert app.invoke(f"plugin:vault|{refused}", {"rid": again}) == ["error", f"plugin:vault|{refused} not allowed"]


def test_an_older_version_is_not_offered(app, manifests):
    assert app.invoke("plugin:updater|check", {}) == ["ok", None]
    assert manifests.paths[-1] == "/updater.json?target=linux&arch=x86_64&current_version=1.2.3"
