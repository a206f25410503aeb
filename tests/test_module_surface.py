"""What each module presents as the interpreter sees it, in one table: the names it binds in
order and where the imported ones come from; for each of its classes the bases, the docstring
and the members its body defines in order; for each of its functions and methods no docstring
and the qualified name of its place. A form states only what its build changes."""
import dataclasses
import importlib
import inspect
from typing import Dict, List, Optional, Tuple

import pydantic
import pytest
from ray import serve

import quorlin._interop

FORM = quorlin._interop.form


@dataclasses.dataclass
class Cls:
    bases: Tuple[str, ...] = ("builtins:object",)
    # None, a text, or DATACLASS_DOC: the text the data-class decorator gives a class.
    doc: Optional[str] = None
    members: List[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Module:
    names: List[str]
    # Imported name -> the module it is taken from; "=module" where the name is the module.
    imported: Dict[str, str]
    classes: Dict[str, Cls] = dataclasses.field(default_factory=dict)
    # The service classes are bound as their Serve deployments (the CPython 3.13 form).
    deployments: bool = False


DATACLASS_DOC = "(the data-class text)"
TYPING = "typing"
CONFIG = "quorlin.schema.config"
MODELS = "quorlin.schema.openai"
SERVE_UTILS = "quorlin.engine.ray.utils"
REGISTER = "quorlin.engine.ray.register"
API_UTILS = "quorlin.api.utils"


def models(*names):
    return {name: MODELS for name in names}


def route(models_, router, handlers, extra=()):
    """A route module: the router class, its request and answer models, the handle lookup, its
    router and its handlers."""
    names = ["APIRouter", *models_, "get_handle_by_name", *extra, router, *handlers]
    return Module(names, {"APIRouter": "fastapi", **models(*models_),
                          "get_handle_by_name": API_UTILS,
                          **{name: "fastapi.responses" for name in extra}})


MODEL = Cls(bases=("pydantic:BaseModel",))
BASE_MODELS = ["ExampleReq", "ExampleRes", "ExampleStreamReq", "ExampleParamsReq",
               "ExampleParamsRes", "EmbeddingReq", "RerankerReq", "EmbeddingData", "EmbeddingRes",
               "RerankerData", "RerankerRes"]
EXAMPLE_MODELS = ["ExampleReq", "ExampleRes", "ExampleStreamReq", "ExampleParamsReq",
                  "ExampleParamsRes"]

BASE = {
    "quorlin.schema.config": Module(
        ["Optional", "List", "Union", "Dict", "Any", "serve", "dataclass", "is_dataclass",
         "fields", "field", "yaml", "pathlib", "Enum", "DeploymentConfig", "DeploymentMetadata",
         "AppConfig"],
        {"Optional": TYPING, "List": TYPING, "Union": TYPING, "Dict": TYPING, "Any": TYPING,
         "serve": "ray", "dataclass": "dataclasses", "is_dataclass": "dataclasses",
         "fields": "dataclasses", "field": "dataclasses", "yaml": "=yaml",
         "pathlib": "=pathlib", "Enum": "enum"},
        {"DeploymentConfig": Cls(doc=DATACLASS_DOC,
                                 members=["__annotations__", "num_replicas", "enable",
                                          "num_cpus", "num_gpus"]),
         "DeploymentMetadata": Cls(doc=DATACLASS_DOC,
                                   members=["__annotations__", "docstring", "name", "app_name",
                                            "deployment"]),
         "AppConfig": Cls(doc=DATACLASS_DOC,
                          members=["__annotations__", "host", "port", "log_level", "allow_cors",
                                   "version", "_from_dict", "from_yaml", "_to_dict", "to_yaml",
                                   "get_registry"])}),
    "quorlin.schema.openai": Module(
        ["BaseModel", "Field", "List", "Union", *BASE_MODELS],
        {"BaseModel": "pydantic", "Field": "pydantic", "List": TYPING, "Union": TYPING},
        {name: MODEL for name in BASE_MODELS}),
    "quorlin.engine.ray.register": Module(
        ["random", "string", "serve", "RayServeException", "Callable", "Optional", "inspect",
         "DeploymentMetadata", "get_random_string", "Registry", "registry", "register"],
        {"random": "=random", "string": "=string", "serve": "ray",
         "RayServeException": "ray.serve.exceptions", "Callable": TYPING, "Optional": TYPING,
         "inspect": "=inspect", "DeploymentMetadata": CONFIG},
        {"Registry": Cls(members=["_instance", "__new__", "get", "add", "remove", "clear",
                                  "exists", "handle", "keys"])}),
    "quorlin.engine.ray.importer": Module(
        ["importlib", "Type", "Dict", "List", "Optional", "lru_cache", "CLASS_MAPPING",
         "get_all_services", "DynamicImporter"],
        {"importlib": "=importlib", "Type": TYPING, "Dict": TYPING, "List": TYPING,
         "Optional": TYPING, "lru_cache": "functools"},
        {"DynamicImporter": Cls(members=["__annotations__", "_cache", "get_class",
                                         "get_all_classes"])}),
    "quorlin.engine.ray.utils": Module(["logging", "SERVE_LOGGER_NAME", "logger"],
                                       {"logging": "=logging"}),
    "quorlin.engine.ray.manager": Module(
        ["serve", "DeploymentConfig", "List", "DynamicImporter", "logger", "registry",
         "RayManager"],
        {"serve": "ray", "DeploymentConfig": CONFIG, "List": TYPING,
         "DynamicImporter": "quorlin.engine.ray.importer", "logger": SERVE_UTILS,
         "registry": REGISTER},
        {"RayManager": Cls(members=["__init__", "stop"])}),
    "quorlin.engine.ray.common.embeddingx": Module(
        ["Union", "Dict", "bnx", "np", "EmbeddingX"],
        {"Union": TYPING, "Dict": TYPING, "bnx": "=brontix", "np": "=numpy"},
        {"EmbeddingX": Cls(members=["__init__", "infer_batch"])}),
    "quorlin.engine.ray.deployments.example": Module(
        [*EXAMPLE_MODELS, "Generator", "logger", "register", "Example", "ExampleStream",
         "ExampleWithParams"],
        {**models(*EXAMPLE_MODELS), "Generator": TYPING, "logger": SERVE_UTILS,
         "register": REGISTER},
        {"Example": Cls(members=["__init__", "run_example", "__call__"]),
         "ExampleStream": Cls(members=["__init__", "__call__"]),
         "ExampleWithParams": Cls(members=["__init__", "__call__"])}),
    "quorlin.engine.ray.deployments.embedding": Module(
        ["EmbeddingReq", "EmbeddingRes", "EmbeddingData", "np", "List", "Union",
         "AutoTokenizer", "trange", "EmbeddingX", "register", "Embedding"],
        {**models("EmbeddingReq", "EmbeddingRes", "EmbeddingData"), "np": "=numpy",
         "List": TYPING, "Union": TYPING, "AutoTokenizer": "transformers", "trange": "tqdm",
         "EmbeddingX": "quorlin.engine.ray.common.embeddingx", "register": REGISTER},
        {"Embedding": Cls(members=["__init__", "infer_batch", "__call__"])}),
    "quorlin.engine.ray.deployments.reranker": Module(
        ["RerankerReq", "RerankerRes", "RerankerData", "np", "List", "AutoTokenizer", "trange",
         "EmbeddingX", "register", "logger", "Reranker"],
        {**models("RerankerReq", "RerankerRes", "RerankerData"), "np": "=numpy",
         "List": TYPING, "AutoTokenizer": "transformers", "trange": "tqdm",
         "EmbeddingX": "quorlin.engine.ray.common.embeddingx", "register": REGISTER,
         "logger": SERVE_UTILS},
        {"Reranker": Cls(members=["__init__", "post_precess", "infer_batch", "__call__"])}),
    "quorlin.api.utils": Module(
        ["HTTPException", "status", "registry", "get_handle_by_name"],
        {"HTTPException": "fastapi", "status": "fastapi", "registry": REGISTER}),
    "quorlin.api.openai.example": route(
        EXAMPLE_MODELS, "example_router",
        ["run_example", "run_example_stream", "run_example_params"],
        extra=["StreamingResponse"]),
    "quorlin.api.openai.embedding": route(["EmbeddingReq", "EmbeddingRes"], "embedding_router",
                                          ["run_embeddings"]),
    "quorlin.api.openai.reranker": route(["RerankerReq", "RerankerRes"], "reranker_router",
                                         ["run_example"]),
    "quorlin.api.openai.base": Module(
        ["APIRouter", "example_router", "embedding_router", "reranker_router", "openai_router"],
        {"APIRouter": "fastapi", "example_router": "quorlin.api.openai.example",
         "embedding_router": "quorlin.api.openai.embedding",
         "reranker_router": "quorlin.api.openai.reranker"}),
    "quorlin.api.router": Module(["FastAPI", "openai_router", "include_routers"],
                                 {"FastAPI": "fastapi", "openai_router": "quorlin.api.openai.base"}),
    "quorlin.api.frontend": Module(
        ["uvicorn", "FastAPI", "CORSMiddleware", "include_routers", "AppConfig", "RayManager",
         "logger", "FastApiFrontend"],
        {"uvicorn": "=uvicorn", "FastAPI": "fastapi", "CORSMiddleware": "fastapi.middleware.cors",
         "include_routers": "quorlin.api.router", "AppConfig": CONFIG,
         "RayManager": "quorlin.engine.ray.manager", "logger": SERVE_UTILS},
        {"FastApiFrontend": Cls(members=["__init__", "__del__", "start", "stop", "_create_app",
                                         "_add_cors_middleware"])}),
    "quorlin.main": Module(
        ["click", "Path", "AppConfig", "FastApiFrontend", "get_all_services", "cli", "list",
         "service"],
        {"click": "=click", "Path": "pathlib", "AppConfig": CONFIG,
         "FastApiFrontend": "quorlin.api.frontend",
         "get_all_services": "quorlin.engine.ray.importer"}),
}


def changed(name, **changes):
    return {name: dataclasses.replace(BASE[name], **changes)}


def without(name, dropped, **changes):
    """The base module less some of its imports."""
    base = BASE[name]
    return changed(name, names=[n for n in base.names if n not in dropped],
                   imported={k: v for k, v in base.imported.items() if k not in dropped},
                   **changes)


MODELS_313 = [*EXAMPLE_MODELS, "EmbeddingReq", "RerankerReq", "EmbeddingRes", "RerankerRes"]
VARIANTS = {
    "cpython313": {
        **changed("quorlin.schema.openai",
                  names=["BaseModel", "Field", "List", "Union", "Any", *MODELS_313],
                  imported=dict(BASE["quorlin.schema.openai"].imported, Any=TYPING),
                  classes={name: MODEL for name in MODELS_313}),
        **changed("quorlin.engine.ray.deployments.example", deployments=True),
        **without("quorlin.engine.ray.deployments.embedding", ["EmbeddingData"],
                  deployments=True),
        **without("quorlin.engine.ray.deployments.reranker", ["RerankerData", "logger"],
                  deployments=True),
        **changed("quorlin.api.openai.embedding",
                  names=BASE["quorlin.api.openai.embedding"].names[:-1] + ["run_example"]),
    },
}
SURFACE = dict(BASE, **VARIANTS.get(FORM, {}))

# What the interpreter puts in every class's namespace, and what the data-class decorator adds.
INTERPRETER_MADE = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
DATACLASS_MADE = {"__dataclass_params__", "__dataclass_fields__", "__init__", "__repr__",
                  "__eq__", "__hash__", "__match_args__", "__replace__"}


def source(module, name):
    origin = SURFACE[module].imported[name]
    if origin.startswith("="):
        return importlib.import_module(origin[1:])
    return getattr(importlib.import_module(origin), name)


def body_members(cls):
    made = set(INTERPRETER_MADE)
    if dataclasses.is_dataclass(cls):
        made |= DATACLASS_MADE
    if issubclass(cls, pydantic.BaseModel):  # its own machinery, all private but the config
        return [n for n in vars(cls) if not n.startswith("_") and n != "model_config"]
    return [n for n in vars(cls) if n not in made]


def functions_within(value):
    """The function objects a namespace entry holds: through method wrappers and the
    functions a caching decorator wraps."""
    if isinstance(value, (classmethod, staticmethod)):
        value = value.__func__
    found = []
    while callable(value) and hasattr(value, "__qualname__"):
        found.append(value)
        value = getattr(value, "__wrapped__", None)
    return found


def resolve_base(text):
    module, name = text.split(":")
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("module", list(SURFACE))
def test_names_bound_in_order(module):
    mod = importlib.import_module(module)
    expected = SURFACE[module]
    assert [n for n in vars(mod) if not n.startswith("__")] == expected.names
    assert mod.__doc__ is None
    for name in expected.imported:
        assert getattr(mod, name) is source(module, name), name
    own = [n for n in expected.names if n not in expected.imported]
    classes = [n for n in own if inspect.isclass(getattr(getattr(mod, n), "func_or_class",
                                                         getattr(mod, n)))]
    assert classes == list(expected.classes)


@pytest.mark.parametrize("module", list(SURFACE))
def test_own_functions_have_no_docstring(module):
    mod = importlib.import_module(module)
    own = [n for n in SURFACE[module].names if n not in SURFACE[module].imported]
    functions = [n for n in own if inspect.isfunction(getattr(mod, n))]
    for name in functions:
        for fn in functions_within(getattr(mod, name)):
            assert (fn.__module__, fn.__name__, fn.__qualname__, fn.__doc__) == (
                module, name, name, None)


CLASSES = [(module, name) for module, entry in SURFACE.items() for name in entry.classes]


@pytest.mark.parametrize("module, name", CLASSES)
def test_classes(module, name):
    entry = SURFACE[module]
    expected = entry.classes[name]
    bound = getattr(importlib.import_module(module), name)
    if entry.deployments:
        assert isinstance(bound, serve.Deployment)
        cls = bound.func_or_class
    else:
        cls = bound
    assert inspect.isclass(cls)
    assert (cls.__module__, cls.__qualname__) == (module, name)
    assert cls.__bases__ == tuple(resolve_base(b) for b in expected.bases)
    if expected.doc is DATACLASS_DOC:
        assert cls.__doc__ == name + str(inspect.signature(cls)).replace(" -> None", "")
    else:
        assert cls.__doc__ == expected.doc
    assert body_members(cls) == expected.members
    for member in expected.members:
        for fn in functions_within(vars(cls)[member]):
            assert (fn.__module__, fn.__name__, fn.__qualname__, fn.__doc__) == (
                module, member, name + "." + member, None)

