-- wrk: the page's keep-alive, a POST of "alive" with the page's origin and command header.
wrk.method = "POST"
wrk.headers["Origin"] = os.getenv("QUARN_ORIGIN")
wrk.headers["X-Quarn"] = os.getenv("QUARN_XQUARN")
