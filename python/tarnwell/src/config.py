"""Stands in for the host application's module `tarnwell.src.config`."""

# File name of the wiki's overview page.
OVERVIEW_FILENAME = "overview.md"
