"""Signatures for the reference: the compiled modules' from their type stubs.

nanobind writes a stub (``.pyi``) beside each compiled module, with the
argument and return types in numpy's typing (``NDArray[numpy.float32]``);
the functions' own ``__doc__`` lines spell the array types nanobind's way.
The reference shows the stubs' form, the arrays' dtypes without nanobind's
layout notes (the docstrings give the shapes), and the environments (whose
``__new__`` takes anything) by their ``__init__``.
"""
import ast
import importlib.util
import inspect
from pathlib import Path


class _PlainArrays(ast.NodeTransformer):
    """Annotated[NDArray[T], dict(...)] -> NDArray[T]."""

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "Annotated" and isinstance(node.slice, ast.Tuple):
            return node.slice.elts[0]
        return node


def _stub_signatures(package_dir):
    signatures = {}
    for module_dir in ("_native_host", "_native_gpu"):
        for stub in sorted((package_dir / module_dir).glob("*.pyi")):
            module = f"sorvat.{module_dir}" + ("" if stub.stem == "__init__" else f".{stub.stem}")
            tree = ast.parse(stub.read_text())

            def visit(body, prefix):
                for node in body:
                    if isinstance(node, ast.ClassDef):
                        visit(node.body, f"{prefix}{node.name}.")
                    elif isinstance(node, ast.FunctionDef):
                        node = _PlainArrays().visit(node)
                        args = ast.unparse(node.args)
                        returns = ast.unparse(node.returns) if node.returns else None
                        # the first overload's form (the reference shows one)
                        signatures.setdefault(prefix + node.name, (f"({args})", returns))

            visit(tree.body, module + ".")
    return signatures


def setup(app):
    spec = importlib.util.find_spec("sorvat")
    signatures = _stub_signatures(Path(spec.origin).parent) if spec and spec.origin else {}
    aliases = {"sorvat.": "sorvat._native_host."}

    def process_signature(app, what, name, obj, options, signature, return_annotation):
        key = name
        if key not in signatures:
            for short, full in aliases.items():
                if name.startswith(short) and full + name[len(short):] in signatures:
                    key = full + name[len(short):]
        if key in signatures and what in ("function", "method", "staticmethod", "classmethod"):
            args, returns = signatures[key]
            args = args.replace("(self, ", "(").replace("(self)", "()")
            return args, returns
        if what == "class" and signature == "(*args, **kwargs)" and "__init__" in vars(obj):
            init = inspect.signature(obj.__init__)
            return str(init.replace(parameters=list(init.parameters.values())[1:])), None
        return None

    app.connect("autodoc-process-signature", process_signature)
    return {"parallel_read_safe": True}
