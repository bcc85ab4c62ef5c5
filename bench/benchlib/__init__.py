"""Pieces of the loopback benchmark: build, data sets, servers, clients, measuring, report."""
