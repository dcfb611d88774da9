"""Stands in for the host application's package `orv.providers`."""
