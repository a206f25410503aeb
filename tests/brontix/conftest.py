from types import SimpleNamespace

import brontix
import pytest

from tiny_bert import make_config, make_weights, write_model

ARCHITECTURES = ["BertModel", "BertForSequenceClassification"]


def _tiny(tmp_path_factory, architecture, seed):
    directory = tmp_path_factory.mktemp(architecture)
    config = make_config(architecture)
    weights = make_weights(config, seed=seed)
    prefix = write_model(directory, config, weights)
    return SimpleNamespace(config=config, weights=weights, prefix=prefix, directory=directory,
                           model=brontix.Model(prefix, 8))


@pytest.fixture(scope="session", params=ARCHITECTURES)
def tiny(request, tmp_path_factory):
    """A tiny model of each kind, written once per session, and loaded."""
    return _tiny(tmp_path_factory, request.param, seed=ARCHITECTURES.index(request.param))


@pytest.fixture(scope="session")
def tiny_encoder(tmp_path_factory):
    """The tiny BertModel alone, for tests where the kind of model does not matter."""
    return _tiny(tmp_path_factory, "BertModel", seed=0)
