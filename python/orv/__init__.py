"""Stands in for the host application's package `orv` (the agent-wrapper library).

The real package provides the host-side classes (its `Agent` among them); the
compiled modules of this project live inside it.
"""
