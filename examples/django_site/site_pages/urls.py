from django.http import HttpResponse
from django.urls import path


def index(request):
    return HttpResponse("Hello from Django under vornel.\n", content_type="text/plain")


urlpatterns = [path("", index)]
