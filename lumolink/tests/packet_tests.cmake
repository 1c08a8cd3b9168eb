# Tests of the packet client.
