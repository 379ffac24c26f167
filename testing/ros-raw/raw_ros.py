"""ROS message and service classes that keep every body as its raw bytes, under a type name and
md5 sum of the caller's choice: the test coordinator and the test peer read and write each byte
themselves."""

import genpy


def raw_message_class(type_name, md5sum):
    """A genpy message class whose body is the bytes in its `raw` field, written as they are."""

    class RawMessage(genpy.Message):
        _md5sum = md5sum
        _type = type_name
        _has_header = False
        _full_text = ""
        __slots__ = ["raw"]
        _slot_types = ["uint8[]"]

        def __init__(self, *args, **kwds):
            self.raw = args[0] if args else b""

        def serialize(self, buff):
            buff.write(self.raw)

        def deserialize(self, data):
            self.raw = bytes(data)
            return self

    return RawMessage


def raw_service_class(type_name, md5sum):
    """A service class whose request and reply are raw message classes."""
    return type(type_name.split("/")[-1], (object,), {
        "_type": type_name,
        "_md5sum": md5sum,
        "_request_class": raw_message_class(type_name + "Request", md5sum),
        "_response_class": raw_message_class(type_name + "Response", md5sum),
    })
