"""Stands in for the host application's package `tarnwell.src.be`."""
