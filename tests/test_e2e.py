"""End to end: the operator's command, `python -m quorlin.main service --run-config FILE`, in a
process group of its own on a free loopback port, with its own local Ray, spoken to over HTTP.

Three configurations, each served once for the whole module (a start costs seconds):
- the shipped example configuration (the three example services);
- CORS on, a version of its own, `ExampleStream` configured but disabled;
- no services at all (no deployment manager, nothing registered)."""
from pathlib import Path

import pytest
import requests
import yaml

import quorlin
import quorlin._interop
from offline_watch import assert_reaches_only_what_the_readme_names
from quorlin.schema import openai as models
from support import Served

REPO = Path(__file__).resolve().parent.parent
EXAMPLE_YAML = REPO / "examples" / "example.yaml"
FORM = quorlin._interop.form
BANNER = quorlin.GREEN + quorlin.ASCII_LOGO + quorlin.END_COLOR + "\n"
CORS_WARNING = "Adding CORS for the following origins: ['http://0.0.0.0']"

# path, handler name, own tag, service name, a body that validates
ROUTES = [
    ("/v1/example", "run_example", "Example", "Example", {"text": "world"}),
    ("/v1/example_stream", "run_example_stream", "Example", "ExampleStream", {"count": 3}),
    ("/v1/example_params", "run_example_params", "Example", "ExampleWithParams",
     {"text": "abc"}),
    ("/v1/embeddings", "run_embeddings", "Embedding", "Embedding",
     {"model": "m", "input": ["a", "b"]}),
    ("/v1/rerank", "run_example", "Reranker", "Reranker",
     {"model": "m", "query": "q", "documents": ["d1", "d2"]}),
]
# The CPython 3.13 build serves its own embedding route, and its embedding and reranking
# bodies carry their texts under `text`.
if FORM == "cpython313":
    ROUTES[3] = ("/v1/embedding", "run_example", "Embedding", "Embedding",
                 {"text": ["a", "b"]})
    ROUTES[4] = ROUTES[4][:4] + ({"text": [["q", "d1"], ["q", "d2"]]},)


def example_config():
    return yaml.safe_load(EXAMPLE_YAML.read_text())


def cors_config():
    return {
        "allow_cors": True,
        "version": "2.3.4",
        "log_level": "warning",
        "ray_config": [{"deployment_name": "Example"},
                       {"deployment_name": "ExampleStream", "enable": False}],
    }


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Starts the three runs together, so that their start-ups overlap."""
    made = {}
    try:
        for name, config in [("example", example_config()), ("cors", cors_config()),
                             ("empty", {"ray_config": []})]:
            made[name] = Served(tmp_path_factory.mktemp(name), config)
        yield made
    finally:
        for served in made.values():
            served.stop()


@pytest.fixture(scope="module")
def example(servers):
    return servers["example"].wait_until_serving()


@pytest.fixture(scope="module")
def cors(servers):
    return servers["cors"].wait_until_serving()


@pytest.fixture(scope="module")
def empty(servers):
    return servers["empty"].wait_until_serving()


def post(served, path, body, **kwargs):
    return requests.post(served.url + path, json=body, timeout=30, **kwargs)


# The shipped example configuration.


def test_output_begins_with_the_banner_and_names_the_file(example):
    assert example.stdout().startswith(
        BANNER + f"Running services with config: {example.config_path}\n")
    assert CORS_WARNING not in example.stderr()


def test_example_answers(example):
    answer = post(example, "/v1/example", {"text": "world"})
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    assert answer.json() == {"text": "Hello world!"}
    assert post(example, "/v1/example", {"text": ""}).json() == {"text": "Hello !"}


def test_example_params_answers(example):
    answer = post(example, "/v1/example_params", {"text": "abc"})
    assert answer.status_code == 200
    text = answer.json()["text"]
    if FORM == "cpython310":
        # That build's service appends its configured `str_param`; its own tests pin it.
        assert text.startswith("Received params: abc")
    else:
        assert text == "Received params: abc"


@pytest.mark.parametrize("count, items", [
    (3, ["Streamed message 1 of 3", "Streamed message 2 of 3", "Streamed message 3 of 3",
         "Stream ended."]),
    (0, [f"Streamed message {i} of 5" for i in range(1, 6)] + ["Stream ended."]),
    (-1, ["Stream ended."]),
])
def test_stream_arrives_item_by_item(example, count, items):
    with requests.post(example.url + "/v1/example_stream", json={"count": count}, stream=True,
                       timeout=30) as answer:
        assert answer.status_code == 200
        assert answer.headers["content-type"].split(";")[0] == "text/event-stream"
        assert answer.headers.get("transfer-encoding") == "chunked"
        # With no chunk size, the body is read one transfer chunk at a time.
        chunks = [c.decode() for c in answer.iter_content(chunk_size=None) if c]
    assert chunks == items


@pytest.mark.parametrize("path, body", [
    ("/v1/example_stream", {"count": "x"}),
    ("/v1/example_stream", {}),
    ("/v1/example", {"text": None}),
    ("/v1/example", ["world"]),
    ("/v1/example_params", {"txt": "abc"}),
])
def test_invalid_bodies_are_refused(example, path, body):
    answer = post(example, path, body)
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"][0] == "body"


def test_unloaded_services_are_not_registered(example):
    for path, _, _, service, body in ROUTES:
        if service in ("Embedding", "Reranker"):
            answer = post(example, path, body)
            assert (answer.status_code, answer.json()) == (
                501, {"detail": f"Deployment '{service}' not registered."})


def test_routes_answer_post_only(example):
    for path, *_ in ROUTES:
        for method in ("GET", "PUT", "DELETE"):
            answer = requests.request(method, example.url + path, timeout=30)
            assert answer.status_code == 405, (method, path)
            assert answer.headers["allow"] == "POST"
    assert requests.post(example.url + "/v1/nothing", json={}, timeout=30).status_code == 404


def test_without_cors_no_cors_headers(example):
    preflight = requests.options(example.url + "/v1/example", timeout=30, headers={
        "Origin": "http://0.0.0.0", "Access-Control-Request-Method": "POST"})
    assert preflight.status_code == 405
    simple = post(example, "/v1/example", {"text": "x"}, headers={"Origin": "http://0.0.0.0"})
    assert simple.status_code == 200
    for answer in (preflight, simple):
        assert not [h for h in answer.headers if h.lower().startswith("access-control-")]


def test_api_description(example):
    spec = requests.get(example.url + "/openapi.json", timeout=30).json()
    assert spec["info"] == {"title": "OpenAI API", "description": "The OpenAI REST API.",
                            "version": "0.1.1"}
    assert list(spec["paths"]) == [r[0] for r in ROUTES]
    for path, name, tag, _, _ in ROUTES:
        operations = spec["paths"][path]
        assert list(operations) == ["post"]
        op = operations["post"]
        assert op["tags"] == ["OPENAI API", tag]
        assert op["summary"] == name.replace("_", " ").title()
        assert op["operationId"] == name + path.replace("/", "_") + "_post"
        assert "description" not in op
        assert op["requestBody"]["required"] is True
        request_schema = op["requestBody"]["content"]["application/json"]["schema"]
        assert request_schema["$ref"].startswith("#/components/schemas/")
        assert list(op["responses"]) == ["200", "422"]
    # The two operations published as `run_example` stay apart.
    assert spec["paths"]["/v1/example"]["post"]["operationId"] != \
        spec["paths"]["/v1/rerank"]["post"]["operationId"]
    schemas = spec["components"]["schemas"]
    assert schemas["ExampleReq"]["properties"]["text"]["description"] == \
        "text of the example request"
    assert schemas["ExampleReq"]["required"] == ["text"]
    assert schemas["ExampleStreamReq"]["properties"]["count"]["description"] == \
        "number of times to loop in the example stream request"
    # Every model field published carries its model's description.
    for name, schema in schemas.items():
        model = getattr(models, name, None)
        if model is None:
            continue
        for field, info in model.model_fields.items():
            assert schema["properties"][field].get("description") == info.description, \
                (name, field)
    response = spec["paths"]["/v1/example"]["post"]["responses"]["200"]
    assert response["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/ExampleRes"}


def test_documentation_page(example):
    page = requests.get(example.url + "/docs", timeout=30)
    assert page.status_code == 200
    assert "<title>OpenAI API - Swagger UI</title>" in page.text
    assert "url: '/openapi.json'" in page.text


# CORS on, version 2.3.4, ExampleStream disabled.


def test_cors_warning_is_logged_once(cors):
    lines = [line for line in cors.stderr().splitlines() if "Adding CORS" in line]
    assert len(lines) == 1
    assert lines[0].endswith(CORS_WARNING)
    assert "WARNING" in lines[0]


def test_configured_version_is_announced(cors):
    spec = requests.get(cors.url + "/openapi.json", timeout=30).json()
    assert spec["info"]["version"] == "2.3.4"


@pytest.mark.parametrize("path, body, service", [
    ("/v1/example_stream", {"count": 3}, "ExampleStream"),
    # Registered with the module of a configured service, but never run.
    ("/v1/example_params", {"text": "abc"}, "ExampleWithParams"),
])
def test_disabled_service_is_not_enabled(cors, path, body, service):
    answer = post(cors, path, body)
    assert answer.status_code == 501
    assert answer.headers["content-type"] == "application/json"
    assert answer.json() == {"detail": f"Deployment '{service}' not enable."}


def test_enabled_service_next_to_a_disabled_one_answers(cors):
    assert post(cors, "/v1/example", {"text": "cors"}).json() == {"text": "Hello cors!"}


def test_preflight_from_the_allowed_origin(cors):
    answer = requests.options(cors.url + "/v1/example", timeout=30, headers={
        "Origin": "http://0.0.0.0", "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "X-Foo"})
    assert answer.status_code == 200
    assert answer.headers["access-control-allow-origin"] == "http://0.0.0.0"
    assert answer.headers["access-control-allow-credentials"] == "true"
    assert "PUT" in answer.headers["access-control-allow-methods"].split(", ")
    assert answer.headers["access-control-allow-headers"].lower() == "x-foo"


def test_preflight_from_another_origin_is_refused(cors):
    answer = requests.options(cors.url + "/v1/example", timeout=30, headers={
        "Origin": "http://localhost:3000", "Access-Control-Request-Method": "POST"})
    assert answer.status_code == 400
    assert answer.text == "Disallowed CORS origin"
    assert "access-control-allow-origin" not in answer.headers


@pytest.mark.parametrize("origin, echoed", [
    ("http://0.0.0.0", True),
    ("http://0.0.0.0:8001", False),
    ("http://example.org", False),
])
def test_simple_request_origins(cors, origin, echoed):
    answer = post(cors, "/v1/example", {"text": "o"}, headers={"Origin": origin})
    assert answer.status_code == 200
    if echoed:
        assert answer.headers["access-control-allow-origin"] == origin
        assert answer.headers["access-control-allow-credentials"] == "true"
    else:
        assert "access-control-allow-origin" not in answer.headers


# No services.


def test_without_services_nothing_is_deployed(empty):
    err = empty.stderr()
    assert "Initializing Ray Serve..." not in err
    assert "Started a local Ray instance" not in err
    # The command runs alone in its group: no Ray was started.
    assert empty.group_members() == [empty.proc.pid]


@pytest.mark.parametrize("path, name, tag, service, body", ROUTES)
def test_without_services_every_route_is_not_registered(empty, path, name, tag, service,
                                                        body):
    answer = post(empty, path, body)
    assert (answer.status_code, answer.json()) == (
        501, {"detail": f"Deployment '{service}' not registered."})


@pytest.mark.parametrize("path, body", [
    ("/v1/example", {}),
    ("/v1/example", {"text": None}),
    ("/v1/example", ["text", "world"]),
    ("/v1/example_params", []),
    ("/v1/example_stream", {"count": "x"}),
    ("/v1/rerank", {"model": "m"}),
])
def test_validation_comes_before_the_lookup(empty, path, body):
    assert post(empty, path, body).status_code == 422


def test_body_that_is_not_json_is_refused(empty):
    answer = requests.post(empty.url + "/v1/example", data=b"text=world", timeout=30,
                           headers={"content-type": "application/json"})
    assert answer.status_code == 422


# What leaves the machine. Last in the module, long after the heads started.


def test_a_command_with_a_ray_of_its_own_reaches_only_what_the_readme_names(
        example, cors, outside_attempts):
    for served in (example, cors):
        assert_reaches_only_what_the_readme_names(outside_attempts.take(tag=served.tag))
