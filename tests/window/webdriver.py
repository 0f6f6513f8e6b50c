"""A small client of the W3C WebDriver protocol, enough to drive WebKitGTK's WebKitWebDriver."""
import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, base, capabilities=None, timeout=120):
        self.base = base
        caps = {"capabilities": {"alwaysMatch": capabilities or {}}}
        value = self._call("POST", "/session", caps, timeout)
        self.id = value["sessionId"]

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.loads(res.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def call(self, method, path, body=None):
        return self._call(method, f"/session/{self.id}{path}", body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls the bridge from the page: {"ok": result} or {"error": text}."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.elvarin.invoke(arguments[0], arguments[1]).then(r => done({ok: r}), e => done({error: e.message}));",
            name, args if args is not None else {})

    def find(self, css):
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def type(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def screenshot(self):
        return self.call("GET", "/screenshot")

    def windows(self):
        return self.call("GET", "/window/handles")

    def close_window(self):
        return self.call("DELETE", "/window")

    def delete(self):
        try:
            self._call("DELETE", f"/session/{self.id}")
        except Exception:
            pass
