"""Every entry point that takes a runtime object, given None, an object of another type, or one made
with Cls.__new__(Cls) and never initialised: a TypeError for the wrong type, a RuntimeError for the
uninitialised object, never a crash. The calls run in a child interpreter, so that a call that
kills its process fails its own case instead of ending the test run."""

import json
import subprocess
import sys

import brontix as bnx
import pytest

from tiny_bert import child_env


# The child's setting: a working model, graph, stream and tensor, and `raw`, an instance of each
# runtime class made with __new__ alone.
SETUP = """
import pathlib, tempfile
import numpy as np, brontix as bnx
from tiny_bert import build_stream, make_config, make_weights, write_model
config = make_config()
model = bnx.Model(write_model(pathlib.Path(tempfile.mkdtemp()), config, make_weights(config)), 1)
stream, embedding_op, model_op = build_stream(bnx, model)
graph = bnx.Graph(do_copy=False)
tensor = bnx.from_numpy(np.ones((1, 4), np.int32), 0)
raw = {name: getattr(bnx, name).__new__(getattr(bnx, name))
       for name in ("Model", "Operator", "ModelOperator", "Graph", "Stream", "_Tensor")}
def liar(cls):  # an object of another type whose __class__, which isinstance() asks, says cls
    class Liar:
        __class__ = property(lambda self: cls)
    return Liar()
def fresh_stream():
    g = bnx.Graph(do_copy=False)
    g.add_operators(bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP), bnx.ModelOperator(model))
    return bnx.Stream(g, bnx.StreamBalanceMode.ONCE)
def with_value(member, value, call):  # call(member) while the member's value says `value`
    saved, member._value_ = member._value_, value
    try:
        return call(member)
    finally:
        member._value_ = saved
def built_with(op):  # builds a stream of an embedding operator and op, whose output it keeps
    g = bnx.Graph(do_copy=False)
    g.add_operators(bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP), op)
    s = bnx.Stream(g, bnx.StreamBalanceMode.ONCE)
    s.register_operator_output(op)
    s.build()
"""

# Entry points: (name as the interface shows it, call with {} where the object goes, the class it
# expects). `name` is checked against the module's callables below, so a new one needs its row.
ENTRY_POINTS = [
    ("ModelOperator.__init__", "bnx.ModelOperator({})", "Model"),
    ("Stream.__init__", "bnx.Stream({}, bnx.StreamBalanceMode.ONCE)", "Graph"),
    ("Graph.add_operators", "bnx.Graph().add_operators({})", "Operator"),
    ("Graph.add_operators", "bnx.Graph().add_operators(bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP), {})",
     "Operator"),
    ("Graph.add_operators", "bnx.Graph.add_operators({}, bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP))", "Graph"),
    ("Stream.register_operator_output", "fresh_stream().register_operator_output({})", "Operator"),
    ("Stream.register_operator_output", "bnx.Stream.register_operator_output({}, model_op)", "Stream"),
    ("Stream.build", "bnx.Stream.build({})", "Stream"),
    ("Stream.run_async", "stream.run_async([[{}] * 6])", "_Tensor"),
    ("Stream.run_async", "stream.run_async([[tensor] * 5 + [{}]])", "_Tensor"),
    ("Stream.run_async", "bnx.Stream.run_async({}, [])", "Stream"),
    ("Stream.get_operator_output", "stream.get_operator_output({})", "Operator"),
    ("Stream.get_operator_output", "bnx.Stream.get_operator_output({}, model_op)", "Stream"),
    ("as_numpy", "bnx.as_numpy({})", "_Tensor"),
    ("_Tensor.__repr__", "bnx._Tensor.__repr__({})", "_Tensor"),
    ("Model.__repr__", "bnx.Model.__repr__({})", "Model"),
    ("Operator.__repr__", "bnx.Operator.__repr__({})", "Operator"),
    ("Operator.__init__", "bnx.Operator({})", "OpType"),
    ("Stream.__init__", "bnx.Stream(graph, {})", "StreamBalanceMode"),
]

# Objects of the wrong type for each expected class (besides None, 42 and an object whose __class__
# claims that class, which used to pass for one and crash the process), and the uninitialised ones
# of the right class.
WRONG = {"Model": "graph", "Graph": "model", "Operator": "model", "Stream": "graph", "_Tensor": "model_op",
         "OpType": "bnx.StreamBalanceMode.ONCE", "StreamBalanceMode": "bnx.OpType.BERT_EMBEDDING_OP"}
RAW = {"Model": ["Model"], "Graph": ["Graph"], "Operator": ["Operator", "ModelOperator"], "Stream": ["Stream"],
       "_Tensor": ["_Tensor"], "OpType": [], "StreamBalanceMode": []}


def cases():
    table = []
    for name, call, kind in ENTRY_POINTS:
        for bad in ("None", "42", WRONG[kind], f"liar(bnx.{kind})"):
            table.append((call.format(bad), call.format(bad), "TypeError", ""))
        for cls in RAW[kind]:
            table.append((f"{call.format(cls + '.__new__')}", call.format(f"raw[{cls!r}]"), "RuntimeError",
                          f"that was never initialised (made with {cls.lstrip('_')}.__new__ alone)"))
    # A graph that could hold a broken operator, and the enums, which cannot be made uninitialised.
    table.append(("graph of ModelOperator(None)",
                  "bnx.Graph().add_operators(bnx.Operator(bnx.OpType.BERT_EMBEDDING_OP), bnx.ModelOperator(None))",
                  "TypeError", "model must be a brontix.Model, not NoneType"))
    for enum in ("OpType", "StreamBalanceMode"):
        table.append((f"{enum}.__new__", f"bnx.{enum}.__new__(bnx.{enum})", "TypeError", ""))
    # An enum's member is taken for itself, whatever its value has been changed to: the value of
    # the model operator's kind made an operator that passed for one and crashed the build.
    table += [
        ("OpType member valued as another kind", "built_with(with_value(bnx.OpType.BERT_EMBEDDING_OP, 1, bnx.Operator))",
         "ValueError", "this graph holds BERT embedding operator, BERT embedding operator"),
        ("StreamBalanceMode member valued as no number",
         "with_value(bnx.StreamBalanceMode.ONCE, object(), lambda mode: bnx.Stream(graph, mode))",
         "returned", "<brontix.Stream object"),
        ("OpType instance that is no member", "bnx.Operator(object.__new__(bnx.OpType))",
         "ValueError", "op_type is not a member of brontix.OpType"),
        ("StreamBalanceMode instance that is no member", "bnx.Stream(graph, object.__new__(bnx.StreamBalanceMode))",
         "ValueError", "mode is not a member of brontix.StreamBalanceMode"),
    ]
    return table


CASES = cases()

CHILD = SETUP + """
import json, sys
for code in json.loads(sys.argv[1]):
    print(json.dumps(["start", code]), flush=True)
    try:
        outcome = ["returned", repr(eval(code))]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    """Runs every case's call in child interpreters, starting a new one after a call that killed
    its process; maps each call to (exception name or "returned" or "killed by ...", message)."""
    seen = {}
    while pending := [code for _, code, _, _ in CASES if code not in seen]:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(pending)], capture_output=True, text=True,
                              timeout=300, env=child_env())
        current = None
        for line in done.stdout.splitlines():
            record = json.loads(line)
            if record[0] == "start":
                current = record[1]
            else:
                seen[current] = tuple(record)
                current = None
        if current is not None:
            seen[current] = (f"killed by status {done.returncode}", done.stderr[-500:])
        elif done.returncode != 0:
            pytest.fail(f"the child failed outside the calls: {done.stderr[-2000:]}")
    return seen


@pytest.mark.parametrize("code, exception, fragment", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_runtime_objects_raise(outcomes, code, exception, fragment):
    kind, message = outcomes[code]
    assert kind == exception, message
    assert fragment in message


def test_the_table_covers_every_entry_point():
    """Every function and method of the module is in ENTRY_POINTS, except those that take no runtime
    object (numbers, arrays and paths: test_errors.py) and the tensor's, which has no constructor."""
    names = {"set_device", "from_numpy", "as_numpy"}
    for cls_name in ("Model", "Operator", "ModelOperator", "Graph", "Stream", "_Tensor"):
        names |= {f"{cls_name}.{name}" for name, value in vars(getattr(bnx, cls_name)).items()
                  if callable(value) and name != "_pybind11_conduit_v1_"}  # pybind11's own
    assert names - {name for name, _, _ in ENTRY_POINTS} == {
        "set_device", "from_numpy", "Model.__init__", "Graph.__init__", "_Tensor.__init__"}
