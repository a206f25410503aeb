"""Small model files for the model services' tests: a word-piece vocabulary the automatic
tokenizer loads offline, and tiny BERTs (an embedding model and a one-label scorer) in the
compiled-model format, with their float64 reference outputs."""
import json
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).parent / "brontix"))
import tiny_bert  # noqa: E402

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "sat", "on", "mat", "dog",
         "ran", "fast", "a", "query", "document", "hello", "world", "red", "blue"]


def write_tokenizer(directory):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "vocab.txt").write_text("\n".join(VOCAB) + "\n")
    (directory / "tokenizer_config.json").write_text(json.dumps(
        {"tokenizer_class": "BertTokenizer", "do_lower_case": True, "model_max_length": 512}))
    return str(directory)


def make_model_files(directory):
    """Writes the tokenizer and both models under `directory`."""
    embedding = tiny_bert.make_config(vocab_size=len(VOCAB))
    scorer = tiny_bert.make_config("BertForSequenceClassification", vocab_size=len(VOCAB),
                                   num_labels=1)
    files = SimpleNamespace(tokenizer=write_tokenizer(directory / "tokenizer"),
                            embedding_config=embedding,
                            embedding_weights=tiny_bert.make_weights(embedding, seed=1),
                            scorer_config=scorer,
                            scorer_weights=tiny_bert.make_weights(scorer, seed=2))
    files.embedding = tiny_bert.write_model(directory, embedding, files.embedding_weights,
                                            "embedding")
    files.scorer = tiny_bert.write_model(directory, scorer, files.scorer_weights, "scorer")
    return files


def reference(config, weights, tokenizer, item):
    """The model's first output row for one text or text pair, unpadded, in float64."""
    enc = tokenizer(*item) if isinstance(item, (list, tuple)) else tokenizer(item)
    ids = np.asarray(enc["input_ids"])
    return tiny_bert.reference_forward(config, weights, ids, np.ones_like(ids),
                                       np.zeros_like(ids))[0]


def close(a, b):
    """Equal shapes, and values within 1e-4 relative to the expected scale."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.abs(a - b).max() <= 1e-4 * max(1.0, np.abs(b).max())


def expected_scores(files, tokenizer, query, documents, sigmoid=True):
    """The scorer's reference score of each (query, document) pair, in order."""
    raw = [float(reference(files.scorer_config, files.scorer_weights, tokenizer, [query, d])[0])
           for d in documents]
    return [1 / (1 + np.exp(-r)) for r in raw] if sigmoid else raw
